// The shell completion scripts. Each asks the program for the choices through
// the hidden request command: the words typed so far, the last one being the
// word to complete; the reply is "value\tdescription" lines, then ":<bits>"
// where 4 means "offer no file names" and 16 "offer directory names".
#include <string>
#include <string_view>

#include "cli/internal.h"

namespace fq::cli {

namespace {

// Bash splits words at "=", so "--input=k" arrives as three pieces: "=" is glued on because the
// last word starts with "-", then "k" because that word now ends in "=". cur stays "k", the part
// Bash replaces. The directive is cut from behind the last colon of the reply; bit 16 is tested
// before the choices, and file names are offered only without choices and without bit 4.
// Descriptions are added just when listing several choices (COMP_TYPE 63), since otherwise they
// would be inserted into the command line.
constexpr char kBash[] = R"script(# bash completion for @PROG@
# See "@PROG@ completion bash --help" for how to load it.

_@FUNC@_complete() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local -a words=()
    local i word
    # Bash cuts "--flag=value" at the "=": glue the pieces together again so
    # that the program sees the words as they were typed.
    for (( i = 1; i <= COMP_CWORD; i++ )); do
        word=${COMP_WORDS[i]}
        if (( ${#words[@]} > 0 )) && [[ ${words[-1]} == -* ]] &&
           [[ $word == "=" || ${words[-1]} == *= ]]; then
            words[-1]+=$word
        else
            words+=("$word")
        fi
    done
    [[ $cur == "=" ]] && cur=""

    local out
    out=$("${COMP_WORDS[0]}" @REQUEST@ "${words[@]}" 2>/dev/null) || return 0
    local directive=${out##*:}
    out=${out%:*}

    local -a values=() lines=()
    local line width=0
    while IFS= read -r line; do
        [[ -z $line ]] && continue
        values+=("${line%%$'\t'*}")
        lines+=("$line")
        (( ${#values[-1]} > width )) && width=${#values[-1]}
    done <<< "$out"

    COMPREPLY=()
    if (( directive & 16 )); then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    elif (( ${#values[@]} > 1 && COMP_TYPE == 63 )); then
        # Bash is listing the choices: show each with its description.
        for line in "${lines[@]}"; do
            if [[ $line == *$'\t'* ]]; then
                printf -v line '%-*s  (%s)' "$width" "${line%%$'\t'*}" "${line#*$'\t'}"
            fi
            COMPREPLY+=("$line")
        done
    elif (( ${#values[@]} > 0 )); then
        COMPREPLY=("${values[@]}")
    elif (( ! (directive & 4) )); then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
    return 0
}

complete -F _@FUNC@_complete @PROG@
)script";

// The text starts right behind the opening parenthesis because zsh looks for "#compdef" on the
// first line. Colons in a value are escaped, as _describe splits value from description at the
// first bare colon. compset moves "--flag=" out of the part being matched. The closing test covers
// both ways of loading: autoloaded, the file's body runs as the function and must call it for the
// current request; sourced, it registers with compdef.
constexpr char kZsh[] = R"script(#compdef @PROG@
# zsh completion for @PROG@
# See "@PROG@ completion zsh --help" for how to load it.

_@FUNC@() {
  local out directive line value
  local -a choices
  out=$(${words[1]} @REQUEST@ "${(@)words[2,CURRENT]}" 2>/dev/null) || return 1
  directive=${out##*:}
  out=${out%:*}
  for line in "${(@f)out}"; do
    [[ -z $line ]] && continue
    value=${line%%$'\t'*}
    value=${value//:/\\:}
    if [[ $line == *$'\t'* ]]; then
      choices+=("$value:${line#*$'\t'}")
    else
      choices+=("$value")
    fi
  done
  # The reply holds only the value of "--flag=value".
  [[ ${words[CURRENT]} == -*=* ]] && compset -P '*='
  if (( directive & 16 )); then
    _files -/
  elif (( ${#choices} )); then
    _describe -t choices '@PROG@' choices
  elif (( ! (directive & 4) )); then
    _files
  fi
}

if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
  _@FUNC@ "$@"
else
  compdef _@FUNC@ @PROG@
fi
)script";

// The quotes around $typed pass an empty word as an argument, so the program still sees a last
// word. The bits are tested by division: for 20, floor(20/16) % 2 and floor(20/4) % 2 are both 1.
// The -f on the last line turns off fish's own file names, which is why the function asks for
// paths itself.
constexpr char kFish[] = R"script(# fish completion for @PROG@
# See "@PROG@ completion fish --help" for how to load it.

function __@FUNC@_complete
    set -l words (commandline -opc)
    set -l program $words[1]
    set -e words[1]
    set -l typed (commandline -ct)
    set -l out ($program @REQUEST@ $words "$typed" 2>/dev/null)
    or return
    set -l directive (string replace -r '^:' '' -- $out[-1])
    set -e out[-1]
    if test (math "floor($directive / 16) % 2") -eq 1
        __fish_complete_directories "$typed"
        return
    end
    if test (count $out) -eq 0
        if test (math "floor($directive / 4) % 2") -eq 0
            __fish_complete_path "$typed"
        end
        return
    end
    # The reply holds only the value of "--flag=value"; fish wants the word.
    set -l prefix (string match -r -- '^-[^=]*=' "$typed")
    for line in $out
        printf '%s%s\n' "$prefix" $line
    end
end

complete -c @PROG@ -f -a '(__@FUNC@_complete)'
)script";

// The last reply line, the directive, is dropped without reading its bits. An empty description is
// replaced by the value because CompletionResult refuses an empty tool tip. The prefix goes into
// the inserted text only, so the menu shows the bare value.
constexpr char kPowerShell[] = R"script(# powershell completion for @PROG@
# See "@PROG@ completion powershell --help" for how to load it.

Register-ArgumentCompleter -CommandName '@PROG@' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    # The words before the cursor, the program first.
    $Elements = @($CommandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $CursorPosition } |
        ForEach-Object { $_.ToString() })
    $Program = $Elements[0]
    $Words = @($Elements | Select-Object -Skip 1)
    if ($WordToComplete -eq '') {
        # Older versions drop an empty argument unless it is written as "".
        if ($PSNativeCommandArgumentPassing -and $PSNativeCommandArgumentPassing -ne 'Legacy') {
            $Words += ''
        } else {
            $Words += '""'
        }
    }
    $Out = @(& $Program @REQUEST@ @Words 2>$null)
    # Without choices PowerShell offers paths itself.
    $Lines = @($Out | Select-Object -SkipLast 1)
    # The reply holds only the value of "--flag=value".
    $Prefix = ''
    if ($WordToComplete -match '^(-[^=]*=)') { $Prefix = $Matches[1] }
    foreach ($Line in $Lines) {
        $Value, $Description = $Line -split "`t", 2
        if (-not $Description) { $Description = $Value }
        [System.Management.Automation.CompletionResult]::new(
            $Prefix + $Value, $Value, 'ParameterValue', $Description)
    }
}
)script";

}  // namespace

// The text is returned with its placeholders still in place.
std::string completionScriptTemplate(std::string_view shell) {
  if (shell == "bash") {
    return kBash;
  }
  if (shell == "zsh") {
    return kZsh;
  }
  if (shell == "fish") {
    return kFish;
  }
  // Any name other than the three above gets the PowerShell script, so an unsupported shell must
  // be turned away before this call.
  return kPowerShell;
}

}  // namespace fq::cli
