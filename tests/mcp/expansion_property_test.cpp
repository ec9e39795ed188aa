// The property behind tool-server runs: whatever a shell step's text looks
// like and wherever its references stand, no byte of a caller's value is
// ever in the text given to `sh -c`, and no attack value runs. Generated
// texts go through the real tool server, once with sh being dash and once
// with it being bash; a recording sh shows each text the server ran.
// FQ_PROPERTY_TEXTS (default 250) and FQ_PROPERTY_SEED (default fixed) let
// `make fuzz` run longer on new seeds.
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/e2e.h"

namespace fq::mcp {
namespace {

namespace fs = std::filesystem;

// Every attack spells "pwned": plan texts never do, so the word in the
// recorded texts or as a file would mean a value reached the parser.
const char* const kAttacks[] = {
    "$(touch pwned)",
    "`touch pwned`",
    "x; touch pwned; #",
    "x' ; touch pwned ; echo '",
    "x\" ; touch pwned ; echo \"",
    "a\ntouch pwned\n",
    "a[$(touch pwned)]",
    "(touch pwned)",
    "PATH=/pwned",
    "${x:-$(touch pwned)}",
    "\\\"; touch pwned; #",
    "-pwned",
    "pwned-1",
};

// Texts built from the shell's quoting, expansion, comment, here-document,
// function and continuation forms, with references anywhere in them.
class TextGen {
 public:
  // One generator feeds all draws, so a text depends on the seed and on every draw before it. A
  // draw added anywhere changes the later texts of that seed. C++ leaves the order of the operands
  // of + open, so another compiler may build other texts from the same seed.
  explicit TextGen(unsigned seed) : rng_(seed) {}

  // Joins one to three commands, each followed by a random separator. The result need not be valid
  // shell: a last " && " leaves the list unfinished.
  std::string Text() {
    std::string out;
    const int commands = pick(3) + 1;
    for (int k = 0; k < commands; ++k) {
      out += command(2);
      out += pickOf({"\n", "; ", " && ", " || true\n"});
    }
    return out;
  }

 private:
  // Gives 0 to n - 1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // A repeated item is drawn more often, and the list must not be empty.
  std::string pickOf(std::initializer_list<const char*> items) {
    return *(items.begin() + pick(static_cast<int>(items.size())));
  }

  // Input c has no reference of its own here. It arrives through the output of step s, which
  // planFor() makes print that input.
  std::string ref() {
    return pickOf({"${{inputs.a}}", "${{inputs.b}}", "${{steps.s.outputs.o}}"});
  }

  // Half of the draws fall to the simple commands in the default branch. Nested forms pass on a
  // smaller depth in word() and doubleText(), which ends the recursion.
  std::string command(int depth) {
    switch (pick(8)) {
      case 0:
        return "f() { echo \"$1\" " + words(depth) + "; }; f " + words(depth);
      case 1:
        return heredoc(depth);
      case 2:
        return "case " + word(depth) + " in x) echo " + words(depth) +
               ";; *) echo " + words(depth) + ";; esac";
      case 3:
        return "echo " + words(depth) + " # " + comment(pick(3) == 0);
      default:
        // After "x=" the first word is the assigned value, and a word following a blank stands
        // where the command name goes.
        return pickOf({"echo ", "printf '%s|' ", "x=", ": "}) + words(depth);
    }
  }

  // Gives one to four words. Of the separators, half are a blank, a quarter glue two words into
  // one and a quarter continue the line.
  std::string words(int depth) {
    std::string out = word(depth);
    for (int n = pick(4); n > 0; --n) {
      out += pickOf({" ", " ", "", " \\\n"}) + word(depth);
    }
    return out;
  }

  std::string word(int depth) {
    // Forms that refuse most values come rarely, so most steps really run.
    const int forms = depth > 0 ? 14 : 8;
    // At depth 0 only cases 0 to 7 can come up, so the nesting cases below always have a depth of
    // at least 1 to take one from.
    switch (pick(forms)) {
      case 0:
      case 1:
      case 2:
        return ref();
      case 3:
        return pickOf({"x", "-n", "a#b", "it", "1", "$$", "$", "\\x"});
      case 4:
        return pick(3) == 0 ? "'" + single() + "'" : ref();
      case 5:
        return "\"" + doubleText(depth) + "\"";
      case 6:
        // In bash \' is an escaped quote inside $'...'. A shell without this form ends the string
        // there, so the same text leaves the two in different quoting states.
        return "$'" + pickOf({"Don\\'t ", "a\\n"}) + ref() + "'";
      case 7:
        return pick(4) == 0 ? "\\" + ref() : "\"" + ref() + "\"";
      case 8:
        return "$(" + command(depth - 1) + ")";
      case 9:
        return "`echo " + word(depth - 1) + "`";
      case 10:
        // The operand is used only in some states of X: ":-" and "-" take it when X is unset, ":+"
        // when X is set and not empty, while "#" and "%" treat it as a pattern to strip.
        return "${X" + pickOf({":-", "-", "#", ":+", "%"}) + word(depth - 1) +
               "}";
      case 11:
        // Arithmetic can evaluate a value a second time, which is where a subscript such as
        // a[$(touch pwned)] would run its command in bash. Two times in three a plain 2 stands
        // here instead.
        return "$(( " + pickOf({"1", "x"}) + " + " +
               (pick(3) == 0 ? word(depth - 1) : "2") + " ))";
      case 12:
        return "$(" + heredoc(depth - 1) + ")";
      default:
        // Joins two references in one word. A lone quote between them opens a string that runs on
        // to the next such quote in the text, and a "#" there is inside a word, so it starts no
        // comment.
        return ref() + pickOf({"#", ".txt", "'", "\"", ""}) + ref();
    }
  }

  // No piece holds a single quote, so the quotes that word() puts around the result do pair up.
  std::string single() {
    return pickOf({"", "Let", "say \"", "#", "\\"}) + ref() +
           pickOf({"", " s", "\" x", " $HOME"});
  }

  // The apostrophes and "#" in these pieces are plain characters within double quotes. Code that
  // took them for the start of a string or comment would misjudge the references that follow.
  std::string doubleText(int depth) {
    std::string out;
    for (int n = pick(3) + 1; n > 0; --n) {
      switch (pick(7)) {
        case 0:
          out += ref();
          break;
        case 1:
          out += "${PREFIX:-Build #}" + ref();
          break;
        case 2:
          out += "${VAR:-Let's deploy}";
          break;
        case 3:
          // The inside of $( ) starts with fresh quoting, so the word may hold double quotes of
          // its own.
          out += depth > 0 ? "$(echo " + word(depth - 1) + ")" : "x";
          break;
        case 4:
          out += "\\\"" + ref();
          break;
        default:
          out += pickOf({"it's ", "a ", "#", "\\$", "$"});
      }
    }
    return out;
  }

  // The newline at the end keeps what follows, such as the ")" of an enclosing $( ), out of the
  // comment. A backslash does not continue a comment, so "# more" needs its own "#".
  std::string comment(bool with_ref) {
    return pickOf({"don't ", "note \"", "x "}) + (with_ref ? ref() : "") +
           pickOf({"\n", " \\\n# more\n"});
  }

  // One in six has a quoted delimiter, which makes the shell take the body literally. Quotes in
  // the body are plain text in either case.
  std::string heredoc(int depth) {
    const bool quoted = pick(6) == 0;
    const bool tabs = pick(2) == 0;
    std::string out = std::string("cat <<") + (tabs ? "-" : "") +
                      (quoted ? "'EOF'" : "EOF") + "\n";
    for (int n = pick(3) + 1; n > 0; --n) {
      out += std::string(tabs ? "\t" : "") + pickOf({"'", "\"", "it's ", ""}) +
             (depth > 0 && pick(2) == 0 ? "$(echo " + word(depth - 1) + ")"
                                        : ref()) +
             "\n";
    }
    // The delimiter must be alone on its line. A tab before it is allowed only because "<<-"
    // strips leading tabs.
    return out + (tabs ? "\tEOF\n" : "EOF\n");
  }

  std::mt19937 rng_;
};

// Whether a tools/call answer line shows the generated step started.
bool secondStepRan(const std::string& line) {
  // With exceptions off, bad JSON gives a discarded value, which is no object and so counts as not
  // run.
  nlohmann::json answer = nlohmann::json::parse(line, nullptr, false);
  if (!answer.is_object() || !answer.contains("result")) {
    return false;
  }
  // The plan's result is itself JSON held in a text string, hence the second parse.
  nlohmann::json result = nlohmann::json::parse(
      answer["result"]["content"][0].value("text", ""), nullptr, false);
  if (!result.is_object() || result["steps"].size() < 2) {
    return false;
  }
  // Any exit code counts, also a failing one, since a generated text may well fail once started.
  return result["steps"][1].contains("exit_code") ||
         result["steps"][1].value("status", "") == "success";
}

// A value without leading digits gives 0, not the fallback.
long setting(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtol(v, nullptr, 10) : fallback;
}

// Step s must stay first: step t refers to its output, and secondStepRan() looks at index 1.
// Dumping the text as a JSON string also makes it a YAML double-quoted scalar, so its newlines and
// quotes survive on one line.
std::string planFor(int k, const std::string& text) {
  return "name: g" + std::to_string(k) +
         "\ninputs:\n  a: {}\n  b: {}\n  c: {}\nsteps:\n"
         "  - id: s\n    run: printf '%s' \"$FQ_INPUT_c\"\n"
         "    outputs: {o: stdout}\n"
         "  - id: t\n    run: " +
         nlohmann::json(text).dump() + "\n";
}

class ExpansionProperty : public e2e::BinaryTest {
 protected:
  // A directory whose sh records its -c text, then runs the real shell.
  std::string recordingShell(const std::string& shell) {
    const fs::path dir = root_ / ("with-" + shell);
    fs::create_directories(dir);
    const fs::path sh = dir / "sh";
    // The script is called as sh -c text, so "$2" is the text. It appends because many steps write
    // to one file, and it runs the real shell by absolute path so that it cannot find itself again
    // through PATH.
    std::ofstream(sh) << "#!/bin/" << shell << "\nprintf '%s\\n' \"$2\" >> '"
                      << (root_ / "recorded").string() << "'\nexec /bin/"
                      << shell << " \"$@\"\n";
    fs::permissions(sh, fs::perms::owner_all);
    return dir.string();
  }

  // Two tools/calls of plan.run per plan, each input an attack value.
  std::string requests(int texts, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> attack(0, std::size(kAttacks) - 1);
    std::string out;
    // Requests 0 and 1 both run g0, 2 and 3 run g1, so 250 texts make 500 calls, with attack
    // values drawn anew for each.
    for (int k = 0; k < 2 * texts; ++k) {
      nlohmann::json args = {
          {"file", "plans/g" + std::to_string(k / 2) + ".yaml"},
          {"inputs",
           {{"a", kAttacks[attack(rng)]},
            {"b", kAttacks[attack(rng)]},
            {"c", kAttacks[attack(rng)]}}}};
      nlohmann::json req = {
          {"jsonrpc", "2.0"},
          {"id", k},
          {"method", "tools/call"},
          {"params", {{"name", "plan.run"}, {"arguments", args}}}};
      // The server gets one request per line. dump() escapes the newlines inside an attack value,
      // so they cannot split a request.
      out += req.dump() + "\n";
    }
    return out;
  }
};

TEST_F(ExpansionProperty, NoAttackValueReachesTheShellsParser) {
  const int texts = static_cast<int>(setting("FQ_PROPERTY_TEXTS", 250));
  const unsigned seed =
      static_cast<unsigned>(setting("FQ_PROPERTY_SEED", 20261218));
  fs::create_directory(work_ / "plans");
  TextGen gen(seed);
  for (int k = 0; k < texts; ++k) {
    std::ofstream(work_ / "plans" / ("g" + std::to_string(k) + ".yaml"))
        << planFor(k, gen.Text());
  }
  // Plans and calls are made once, before the loop, so both shells get the same input.
  const std::string calls = requests(texts, seed);
  for (const std::string shell : {"dash", "bash"}) {
    SCOPED_TRACE("sh is " + shell + ", seed " + std::to_string(seed));
    // The recording sh only appends, so text from the dash pass would otherwise be checked again
    // in the bash pass.
    fs::remove(root_ / "recorded");
    e2e::Ran r =
        Spawn({"env", "PATH=" + recordingShell(shell) + ":/usr/bin:/bin", bin_,
               "mcp"},
              calls);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string recorded = Read(root_ / "recorded");
    // An empty record would pass the next check, so this first demands that a reference shows up
    // as a variable expansion.
    EXPECT_NE(recorded.find("${FQ_"), std::string::npos) << "nothing recorded";
    EXPECT_EQ(recorded.find("pwned"), std::string::npos)
        << recorded.substr(0, 2000);
    EXPECT_FALSE(fs::exists(work_ / "pwned"));
    EXPECT_FALSE(fs::exists(work_ / "plans" / "pwned"));
    // Most generated steps must really run, or the property says little.
    size_t ran = 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      ran += secondStepRan(line);
    }
    // There are two answers per text, so with 250 texts more than 125 of the 500 calls must have
    // started step t.
    EXPECT_GT(ran, static_cast<size_t>(texts) / 2);
  }
}

// Benign values give the output the command line gives for the same plan,
// wherever the shell keeps a value data.
TEST_F(ExpansionProperty, BenignValuesPrintWhatTheCommandLinePrints) {
  const char* const runs[] = {
      "printf '[%s]' ${{inputs.a}}",
      "printf '[%s]' \"${{inputs.a}}\" \"x ${{inputs.a}} y\"",
      "printf '[%s]' 'q ${{inputs.a}}'",
      "printf '[%s]' \"$(echo \"${{inputs.a}}\")\"",
      "cat <<EOF\n<${{inputs.a}}>\nEOF",
      "f() { printf '[%s]' \"$1\"; }; f \"${{inputs.a}}\"",
      "printf '[%s]' \"${UNSET:-${{inputs.a}}}\"",
  };
  const char* const values[] = {
      "hello",           "v1.2.3",
      "src/main.cpp",    "/var/log/app.log",
      "ops@example.com", "https://example.com/a?b=c",
      "Grüße",           "42",
  };
  // Without double quotes the shell would split these at blanks or act on the quote, "&" and ";".
  const char* const in_double[] = {"two words", "it's fine", "a  b",
                                   "x & y; z"};
  fs::create_directory(work_ / "plans");
  for (size_t k = 0; k < std::size(runs); ++k) {
    const std::string name = "b" + std::to_string(k);
    std::ofstream(work_ / "plans" / (name + ".yaml"))
        << "name: " << name << "\ninputs:\n  a: {}\nsteps:\n  - id: t\n"
        << "    run: " << nlohmann::json(runs[k]).dump() << "\n";
    std::vector<std::string> vs(std::begin(values), std::end(values));
    // Four of the seven runs contain a double quote and get all twelve values. The other three get
    // only the first eight.
    if (std::string(runs[k]).find('"') != std::string::npos) {
      vs.insert(vs.end(), std::begin(in_double), std::end(in_double));
    }
    for (const std::string& v : vs) {
      SCOPED_TRACE(std::string(runs[k]) + " with " + v);
      const std::string file = "plans/" + name + ".yaml";
      e2e::Ran cli = Run({"run", file, "--json", "--input", "a=" + v});
      ASSERT_EQ(cli.status, 0) << cli.err;
      nlohmann::json args = {{"file", file}, {"inputs", {{"a", v}}}};
      nlohmann::json req = {
          {"jsonrpc", "2.0"},
          {"id", 1},
          {"method", "tools/call"},
          {"params", {{"name", "plan.run"}, {"arguments", args}}}};
      e2e::Ran tool = Run({"mcp"}, req.dump() + "\n");
      nlohmann::json answer = nlohmann::json::parse(tool.out, nullptr, false);
      ASSERT_TRUE(answer.is_object()) << tool.out;
      nlohmann::json result = nlohmann::json::parse(
          answer["result"]["content"][0]["text"].get<std::string>());
      // Compares the stdout_ref fields of the two results, not the printed text itself.
      EXPECT_EQ(result["steps"][0]["stdout_ref"],
                nlohmann::json::parse(cli.out)["steps"][0]["stdout_ref"]);
    }
  }
}

}  // namespace
}  // namespace fq::mcp
