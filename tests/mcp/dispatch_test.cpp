// JSON-RPC reading, method dispatch and the exact response lines.
#include "mcp/dispatch.h"

#include <string>

#include <gtest/gtest.h>

#include "mcp/mcp_test_util.h"
#include "mcp/tools.h"

namespace fq::mcp {
namespace {

// One request line and the exact bytes expected back. An empty response means the line gets no
// answer at all, as for a notification.
struct LineCase {
  std::string line;
  std::string response;
};

// Compares whole strings, so member order, spacing and escapes all count. EXPECT rather than
// ASSERT lets the remaining cases run after a mismatch, and the trace tells which line failed.
void expectAnswers(const std::vector<LineCase>& cases) {
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(answer(c.line, "/work"), c.response);
  }
}

// The id is null even where the line held a readable one: {"id":5,"method":5} is answered with
// this text, not with id 5.
const char kParseError[] =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
// The answer to a bare JSON null, which reads as a request without a method instead of failing to
// parse.
const char kNotFoundNullID[] =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found"}})";

// The envelope keeps the order jsonrpc, id, result, while the keys inside an initialize result
// come out sorted: capabilities, protocolVersion, serverInfo. Clients' messages without a method
// are dropped only when they carry a result or an error; compare {"id":6} in the next test, which
// is answered.
TEST(Dispatch, AnswersTheFixedMethods) {
  expectAnswers({
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},)"
       R"("protocolVersion":"2024-11-05","serverInfo":{"name":"farrowquill",)"
       R"("version":"0.2.0"}}})"},
      // The client's protocol version and capabilities are not looked at.
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":)"
       R"({"protocolVersion":"2099-01-01","capabilities":{"roots":{}}}})",
       R"({"jsonrpc":"2.0","id":2,"result":{"capabilities":{"tools":{}},)"
       R"("protocolVersion":"2024-11-05","serverInfo":{"name":"farrowquill",)"
       R"("version":"0.2.0"}}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"ping","params":{"x":1}})",
       R"({"jsonrpc":"2.0","id":4,"result":{}})"},
      // A notification is not answered; an id, even null, is.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"notifications/initialized"})",
       R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      // Nor is a client's response, which answers no request of ours.
      {R"({"jsonrpc":"2.0","id":9,"result":{}})", ""},
      {R"({"id":"a","error":{"code":-1,"message":"no"}})", ""},
  });
}

// Method names match byte for byte, unlike the keys around them: a capital letter or a trailing
// blank is enough to miss. A missing method is treated like an empty one, and an unknown
// notification without an id stays unanswered.
TEST(Dispatch, UnknownMethodsAreNotFound) {
  expectAnswers({
      {R"({"jsonrpc":"2.0","id":5,"method":"Ping"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"nope"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":""})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/list "})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
       ""},
      {R"({"id":6})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"Method not found"}})"},
      {"null", kNotFoundNullID},
      {" \tnull\r", kNotFoundNullID},
  });
}

// Absent, null or another version's text all pass, and the answer says 2.0 regardless. The type
// still matters: a number or a boolean here is a parse error, as UnreadableRequestsAreParseErrors
// shows.
TEST(Dispatch, VersionIsNeverExamined) {
  expectAnswers({
      {R"({"id":1,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"jsonrpc":null,"id":1,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
  });
}

// An id is decoded to a value and encoded again, not copied as text, so its spelling may change. A
// client that compares ids as text must expect 7.0 to return as 7.
TEST(Dispatch, IdComesBackAsRead) {
  struct Case {
    // Both are JSON text, quotes included, pasted into the request and into the expected answer.
    std::string id, written;
  };

  // Numbers go through a double: 9007199254740993 is 2^53 + 1, which a double can't hold, so it
  // returns as 2^53. They are written with the fewest digits that read back the same, padded with
  // zeros up to 1e20 and with an exponent from 1e21 on; on the small side 0.000001 stays plain and
  // 1e-7 doesn't. Strings get <, > and & escaped, as well as U+2028, but other characters return
  // as raw UTF-8. In objects the last duplicate wins and keys are sorted.
  const Case cases[] = {
      {R"("7")", R"("7")"},
      {"7", "7"},
      {"7.0", "7"},
      {"1.50", "1.5"},
      {"-3", "-3"},
      {"-0", "-0"},
      {"0", "0"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"123456789012345678901", "123456789012345680000"},
      {"9007199254740993", "9007199254740992"},
      {"0.000001", "0.000001"},
      {"1e-7", "1e-7"},
      {"-1.5E-10", "-1.5e-10"},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {R"("")", R"("")"},
      {R"("a<b>&c")", R"("a\u003cb\u003e\u0026c")"},
      {R"("\u2028")", R"("\u2028")"},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\/\t")", R"("/\t")"},
      {R"({"b":1,"a":[2.50,"x",{}],"b":3})", R"({"a":[2.5,"x",{}],"b":3})"},
      {"[]", "[]"},
      {"[1, [2.0e0]]", "[1,[2]]"},
      // Negative zero keeps its sign wherever it stands.
      {"[-0]", "[-0]"},
      {R"({"z":-0})", R"({"z":-0})"},
      {R"([-0,"-0",{"a":[0,-0.0,-0e3]}])", R"([-0,"-0",{"a":[0,-0,-0]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(
        answer(R"({"jsonrpc":"2.0","id":)" + c.id + R"(,"method":"ping"})",
               "/work"),
        R"({"jsonrpc":"2.0","id":)" + c.written + R"(,"result":{}})");
  }
}

// Bad bytes inside a string are repaired instead of failing the request, so the call is still
// answered, with an id that differs from the one sent.
TEST(Dispatch, BytesThatAreNotUtf8ReadAsReplacementCharacters) {
  // U+FFFD in UTF-8, which is how a repaired id is written back.
  const std::string fffd = "\xEF\xBF\xBD";

  struct Case {
    std::string id, written;
  };

  const Case cases[] = {
      {"\"\xFF\"", "\"" + fffd + "\""},
      {"\"a\xC3\"", "\"a" + fffd + "\""},
      {"\"\xE2\x82\"", "\"" + fffd + fffd + "\""},
      {"\"\xED\xA0\x80\"", "\"" + fffd + fffd + fffd + "\""},
      {"\"\xC0\xAF\"", "\"" + fffd + fffd + "\""},
      {R"("\ud800")", "\"" + fffd + "\""},
      {R"("\udc00x")", "\"" + fffd + "x\""},
      {R"("\ud800\ud83d\ude00")", "\"" + fffd + "\xF0\x9F\x98\x80\""},
      {"\"\xC3\xA9\"", "\"\xC3\xA9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(answer(R"({"id":)" + c.id + R"(,"method":"ping"})", "/work"),
              R"({"jsonrpc":"2.0","id":)" + c.written + R"(,"result":{}})");
  }
  // Outside strings such bytes stay a syntax error.
  EXPECT_EQ(answer("{\"id\":1,\"method\":\"ping\"}\xFF", "/work"), kParseError);
}

// Position decides between variants of a key, not how exactly they are spelled: in
// "method":"nope","METHOD":"ping" the second wins and the ping is answered. Null acts differently
// by field: it overwrites an earlier id but leaves an earlier method in place. Escapes in a key
// are decoded before matching, while near misses such as "methods" or "jsonrpc " are ignored
// whatever their value's type.
TEST(Dispatch, KeysMatchIgnoringCaseAndLaterKeysWin) {
  expectAnswers({
      {R"({"ID":1,"METHOD":"ping"})",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"Id":1,"mEtHoD":"ping","JSONRPC":"x"})",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"id":1,"method":"ping","Method":"nope"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"id":1,"method":"nope","METHOD":"ping"})",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"id":1,"id":"two","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"two","result":{}})"},
      {R"({"id":1,"method":"ping","id":null})",
       R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      // null leaves a text field as it is.
      {R"({"id":1,"method":"ping","method":null})",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"id":1,"method":null})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"id":1,"method":"ping","extra":{"deep":[1,{"x":null}]},"m":5})",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"id":1,"method":"ping","jsonrpc ":5,"json_rpc":5,"":5,"methods":5})",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"id":1,"me\u0074hod":"ping"})",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"(  {  "id" : 1 , "method" : "ping"  }  )",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
  });
}

// Broken syntax and well-formed JSON of the wrong shape get the same answer. That covers batches,
// since an array is refused even when it holds one valid request, and fields of the wrong type,
// such as a numeric method.
TEST(Dispatch, UnreadableRequestsAreParseErrors) {
  // The lines with a NUL byte are joined from std::string pieces, because a string built from one
  // literal would end at the NUL and the rest would go untested. The id of 1 followed by 400 zeros
  // has no exponent but is still past the double range, which ends near 1.8e308.
  const std::string lines[] = {
      "",
      "   ",
      "\t",
      R"({"id":1,"method":"ping"} {"id":2,"method":"ping"})",
      R"({"id":1,"method":"ping"}x)",
      R"({"id":1,"method":"ping")",
      R"({"id":1,"method":"ping",})",
      R"({'id':1})",
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
      "[]",
      R"("ping")",
      "5",
      "true",
      "nul",
      R"({"id":5,"method":5})",
      R"({"id":5,"method":["ping"]})",
      R"({"id":5,"method":{}})",
      R"({"id":5,"method":"ping","jsonrpc":2})",
      R"({"id":5,"method":"ping","jsonrpc":true})",
      // An id must become a value, so it may not lie past the double range.
      R"({"id":1e400,"method":"ping"})",
      R"({"id":-1e999,"method":"ping"})",
      R"({"id":[1,{"a":1e999}],"method":"ping"})",
      R"({"id":1)" + std::string(400, '0') + R"(,"method":"ping"})",
      // Numbers that are no JSON stay unreadable wherever they stand.
      R"({"id":1,"method":"ping","params":01})",
      R"({"id":1,"method":"ping","params":[1.]})",
      R"({"id":1,"method":"ping","params":[-]})",
      R"({"id":1,"method":"ping","params":[1e]})",
      R"({"id":1,"method":"ping","params":[1e999 2]})",
      R"({"id":1,"method":"ping","params":+1})",
      // Nothing but blanks may follow the value, a NUL byte neither.
      std::string(R"({"id":1,"method":"ping"})") + '\0',
      std::string(R"({"id":1,"method":"ping"})") + '\0' + "garbage",
      std::string(R"({"id":1,"method":"pi)") + '\0' + R"(ng"})",
      "{\"id\":1,\"method\":\"pi\nng\"}",
      R"({"id":1,"method":"ping"}/* comment */)",
      "\xEF\xBB\xBF{\"id\":1,\"method\":\"ping\"}",
      // The long s is a case variant of s, so this key is "jsonrpc".
      "{\"id\":1,\"method\":\"ping\",\"j\xC5\xBFONRPC\":5}",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(answer(line, "/work"), kParseError);
  }
}

// Nothing reads these numbers, so they may be as large as they like.
TEST(Dispatch, NumbersPastTheDoubleRangeServeWhereNothingReadsThem) {
  // The same numbers as an id are parse errors. The tools/call case gets as far as looking up the
  // tool, so it fails with -32602 for the name and not with -32700 for the number.
  expectAnswers({
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)"
       R"({"capabilities":{"n":1e999},"protocolVersion":"2024-11-05"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},)"
       R"("protocolVersion":"2024-11-05","serverInfo":{"name":"farrowquill",)"
       R"("version":"0.2.0"}}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"ping","params":[-1e400]})",
       R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":)"
       R"({"name":"nope","arguments":{"n":1e999}}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,)"
       R"("message":"Unknown tool: nope"}})"},
  });
}

// The limit counts arrays and objects together, and it applies to params that ping never looks at.
TEST(Dispatch, NestingDeeperThanTenThousandIsUnreadable) {
  // Builds a request of arrays + 1 levels: 9999 arrays inside the object make exactly 10000, the
  // deepest that is accepted.
  auto nested = [](int arrays) {
    return R"({"id":1,"method":"ping","params":)" + std::string(arrays, '[') +
           std::string(arrays, ']') + "}";
  };
  // The request object itself is one level.
  EXPECT_EQ(answer(nested(9999), "/work"),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // 10001 levels, one past the limit.
  EXPECT_EQ(answer(nested(10000), "/work"), kParseError);
  // Far past the limit, where a reader that recursed without a bound could run out of stack
  // instead of answering.
  EXPECT_EQ(answer(nested(200000), "/work"), kParseError);

  // An id nested as deep as allowed comes back whole.
  std::string id = std::string(9999, '[') + std::string(9999, ']');
  // Here the depth must survive encoding too, since the id is written back: 9999 arrays plus the
  // request object are again 10000 levels.
  EXPECT_EQ(answer(R"({"method":"ping","id":)" + id + "}", "/work"),
            R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})");
}

// A tools/call's params are decoded with the request; the arguments stay
// their JSON text as sent, repaired where it held bytes that are not UTF-8.
TEST(DecodeRequest, DecodesToolCallParamsOnce) {
  // The flag readable says whether tool_call is set, not whether the line decodes: decodeRequest
  // succeeds for each case here. The name and arguments are compared only when it is true.
  struct Case {
    std::string line;
    bool readable;
    std::string name, arguments;
  };

  const Case cases[] = {
      {R"({"method":"tools/call","params":{"name":"t","arguments":{"a" : 1}}})",
       true, "t", R"({"a" : 1})"},
      {R"({"method":"tools/call","params":{"name":"t","arguments":null}})",
       true, "t", "null"},
      {R"({"method":"tools/call","params":{"name":"t"}})", true, "t", ""},
      {R"({"METHOD":"tools/call","Params":{"Name":"t","ARGUMENTS":[]}})", true,
       "t", "[]"},
      {R"({"params":{"name":"t","arguments":-1e400},"method":"tools/call"})",
       true, "t", "-1e400"},
      {R"({"method":"tools/call","params":{"name":"a"},"PARAMS":{"name":"b"}})",
       true, "b", ""},
      {"{\"method\":\"tools/call\",\"params\":{\"name\":\"t\",\"arguments\":"
       "{\"k\":\"\xFF\\ud800\"}}}",
       true, "t", "{\"k\":\"\xEF\xBF\xBD\\ufffd\"}"},
      {R"({"method":"tools/call","params":null})", true, "", ""},
      {R"({"method":"tools/call"})", false, "", ""},
      {R"({"method":"tools/call","params":[]})", false, "", ""},
      {R"({"method":"tools/call","params":{"name":false}})", false, "", ""},
      {R"({"method":"tools/list","params":{"name":"t"}})", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<JSONRPCRequest> read = decodeRequest(c.line);
    ASSERT_TRUE(read);
    // The views survive the moves that carry a request to its answer.
    JSONRPCRequest req = std::move(*read);
    // Destroys the object moved from, so that a view still pointing into it, for instance into a
    // short string's inline buffer, would dangle and could show up in the comparisons below.
    read.reset();
    ASSERT_EQ(req.tool_call.has_value(), c.readable);
    if (req.tool_call) {
      EXPECT_EQ(req.tool_call->name, c.name);
      EXPECT_EQ(req.tool_call->arguments, c.arguments);
    }
  }
}

// Unlike answer(), which rejects anything but blanks after the value, this reader stops where the
// first value ends. A later valid request doesn't make up for a bad first one.
TEST(DecodeFirstRequest, ReadsTheFirstValueOnly) {
  struct Case {
    std::string body;
    bool readable;
    std::string method;
  };

  // The brace inside "a}b" must not be taken for the end of the object. A leading null counts as a
  // request with an empty method, so "null garbage" is readable but "garbage" is not.
  const Case cases[] = {
      {R"({"method":"ping"})", true, "ping"},
      {R"( {"method":"ping"} trailing text)", true, "ping"},
      {R"({"method":"ping"}{"method":"other"})", true, "ping"},
      {R"({"method":"a}b"}]])", true, "a}b"},
      {"null garbage", true, ""},
      {"", false, ""},
      {"   ", false, ""},
      {R"({"method":"ping")", false, ""},
      {R"({"method":5} {"method":"ping"})", false, ""},
      {R"([{"method":"ping"}])", false, ""},
      {"garbage", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::optional<JSONRPCRequest> req = decodeFirstRequest(c.body);
    ASSERT_EQ(req.has_value(), c.readable);
    if (req) {
      EXPECT_EQ(req->method, c.method);
    }
  }
}

// No directory, an empty one and a missing one must give the same list: a missing directory is not
// reported as an error.
TEST(Dispatch, ListsExactlyTheBuiltinToolsWithoutPlanDirectory) {
  const std::string file = R"("file":{"type":"string"})";
  const std::string inputs = R"("inputs":{"type":"object"})";
  // Schema keys come out sorted (properties, required, type), as do the properties themselves,
  // which is why approve stands before file in plan.run. The members of each tool keep a fixed
  // order instead: name, description, inputSchema.
  const std::string with_inputs = R"({"properties":{)" + file + "," + inputs +
                                  R"(},"required":["file"],"type":"object"})";
  const std::string expected =
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"
      R"({"name":"plan.validate","description":"Validate a plan YAML file",)"
      R"("inputSchema":{"properties":{)" +
      file + R"(},"required":["file"],"type":"object"}},)" +
      R"({"name":"plan.explain","description":"Explain a plan without executing","inputSchema":)" +
      with_inputs + "}," +
      R"({"name":"plan.dry_run","description":"Dry-run a plan","inputSchema":)" +
      with_inputs + "}," +
      R"({"name":"plan.run","description":"Execute a plan","inputSchema":)"
      R"({"properties":{"approve":{"type":"boolean"},)" +
      file + "," + inputs + R"(},"required":["file"],"type":"object"}},)" +
      R"({"name":"plan.schema","description":"Return the plan YAML schema",)"
      R"("inputSchema":{"properties":{},"type":"object"}}]}})";
  TempDir empty;
  for (const std::string& plans_dir :
       {std::string(""), empty.path(), empty.path() + "/missing"}) {
    SCOPED_TRACE(plans_dir);
    EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
                     "/work", plans_dir),
              expected);
  }
}

// The request itself was readable here, so the answer keeps its id and uses -32602, where a method
// of the wrong type would give a parse error with a null id.
TEST(Dispatch, ToolCallsWithUnreadableParamsAreInvalid) {
  const std::string invalid =
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params"}})";
  // Each text brings its own leading comma, so the empty one leaves params out altogether. In the
  // last, the mistyped NAME spoils the call although an earlier name was valid.
  const std::string params[] = {
      "",
      R"(,"params":[1])",
      R"(,"params":{"name":5})",
      R"(,"params":{"name":{"x":1}})",
      R"(,"params":"plan.schema")",
      R"(,"params":7)",
      R"(,"params":true)",
      R"(,"params":{"name":"plan.schema","NAME":[]})",
  };
  for (const std::string& p : params) {
    SCOPED_TRACE(p);
    EXPECT_EQ(
        answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call")" + p + "}",
               "/work"),
        invalid);
  }
}

// These params decode, so the error names the tool that was asked for. The name must match
// exactly, in case and blanks, and is escaped in the message like other text.
TEST(Dispatch, ToolCallsNamingNoToolAreUnknown) {
  struct Case {
    std::string params, message;
  };

  // Null params, an empty object and a null name all end up as an empty name, which leaves the
  // message ending in a blank after the colon.
  const Case cases[] = {
      {"null", "Unknown tool: "},
      {"{}", "Unknown tool: "},
      {R"({"name":null})", "Unknown tool: "},
      {R"({"name":"nope","arguments":{"a":"b"}})", "Unknown tool: nope"},
      {R"({"name":"Plan.Run"})", "Unknown tool: Plan.Run"},
      {R"({"name":"plan.run "})", "Unknown tool: plan.run "},
      {R"({"name":"<x>"})", R"(Unknown tool: \u003cx\u003e)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(
        answer(R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":)" +
                   c.params + "}",
               "/work"),
        R"({"jsonrpc":"2.0","id":"c","error":{"code":-32602,"message":")" +
            c.message + R"("}})");
  }
}

// This tool ignores its arguments: even 7, which is no object, doesn't make the call fail.
TEST(Dispatch, PlanSchemaAnswersTheFormatText) {
  for (const std::string params :
       {R"({"name":"plan.schema"})", R"({"NAME":"plan.schema","arguments":7})",
        R"({"name":"plan.schema","arguments":{"file":"x.yaml"}})"}) {
    SCOPED_TRACE(params);
    std::string out =
        answer(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":)" +
                   params + "}",
               "/work");
    // In these raw literals \n is a backslash and an n, the JSON escape, so the answer stays on
    // one line.
    EXPECT_TRUE(out.starts_with(
        R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"text":"Plan YAML Schema:\n  name: string (required)\n)"))
        << out;
    EXPECT_TRUE(out.ends_with(
        R"(  Note: Each step must have exactly one of: run, action, or http","type":"text"}]}})"))
        << out;
    EXPECT_NE(out.find(R"(\n    \u003cname\u003e:\n)"), std::string::npos);
    // No bare < may remain anywhere in the line, not only in the spot checked above.
    EXPECT_EQ(out.find('<'), std::string::npos);
    // Reading the text back gives the format unchanged, so the escapes affect only how it is sent.
    EXPECT_EQ(toolText(out), kPlanFormat);
  }
}

// Pins the exact text, so an edit to kPlanFormat has to update these numbers. 22 newlines with
// none at the end make 23 lines.
TEST(PlanFormat, HasTwentyThreeLinesAndSixHundredSixtyFiveCharacters) {
  EXPECT_EQ(kPlanFormat.size(), 665u);
  EXPECT_EQ(std::count(kPlanFormat.begin(), kPlanFormat.end(), '\n'), 22);
  EXPECT_FALSE(kPlanFormat.ends_with('\n'));
  EXPECT_TRUE(kPlanFormat.starts_with("Plan YAML Schema:\n  name: "));
}

// The envelope and the content item follow declared order, so text comes before type, but the keys
// of an id object are sorted.
TEST(EncodeResponse, WritesMembersInDeclaredOrder) {
  JSONRPCResponse resp = contentResponse("a\"b\\c\n<tag>&\x01\xFF");
  resp.jsonrpc = "2.0";
  // Given as z then a, and written as a then z.
  resp.id = {{"z", 1}, {"a", nullptr}};
  EXPECT_EQ(
      encodeResponse(resp),
      R"({"jsonrpc":"2.0","id":{"a":null,"z":1},"result":{"content":[)"
      R"({"text":"a\"b\\c\n\u003ctag\u003e\u0026\u0001\ufffd","type":"text"}]}})");
  // A response nobody filled in still has jsonrpc and a null id, but neither a result nor an error
  // member.
  JSONRPCResponse unset;
  EXPECT_EQ(encodeResponse(unset), R"({"jsonrpc":"","id":null})");
}

}  // namespace
}  // namespace fq::mcp
