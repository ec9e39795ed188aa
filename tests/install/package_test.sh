#!/usr/bin/env bash
# Installs farrowquill as a user would and uses the installed files:
#   prefix   `cmake --install` (what `make install` runs) with PREFIX and DESTDIR;
#   package  the Debian package from cpack, installed by dpkg into a clean root.
# Usage: package_test.sh prefix|package, with FQ_BIN, FQ_SOURCE_DIR, FQ_BUILD_DIR.
set -euo pipefail
mode=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

fail() { echo "FAIL: $*"; failed=1; }

expect_eq() {  # what, want, got
  [[ "$2" == "$3" ]] || fail "$1: want '$2', got '$3'"
}

# The installed program validates the installed examples, finds its manual
# page through man, and each completion script is the one the program prints.
check_tree() {  # root prefix zsh_dir
  local root=$1 prefix=$2 zsh_dir=$3
  local bin="$root$prefix/bin/farrowquill" share="$root$prefix/share"
  [[ -x $bin ]] || { fail "no program at $bin"; return; }
  expect_eq "--version" "$("$FQ_BIN" --version)" "$("$bin" --version)"
  local examples=("$share"/farrowquill/examples/*.yaml)
  expect_eq "examples" "$(cd "$FQ_SOURCE_DIR/examples" && ls ./*.yaml | wc -l)" "${#examples[@]}"
  for plan in "${examples[@]}"; do
    expect_eq "validate $(basename "$plan")" "Plan is valid." "$("$bin" validate "$plan" 2>&1)"
  done
  cmp -s "$FQ_SOURCE_DIR/schema/plan.schema.json" "$share/farrowquill/plan.schema.json" ||
    fail "plan.schema.json differs from the source"
  if command -v man >/dev/null; then
    expect_eq "man -w" "$share/man/man1/farrowquill.1.gz" \
      "$(MANPATH="$share/man" man -w farrowquill 2>&1)"
    local page
    page=$(MANPATH="$share/man" MANWIDTH=80 LANG=C.UTF-8 man -P cat farrowquill 2>&1)
    for heading in NAME DESCRIPTION COMMANDS "PLAN FORMAT" "EXIT STATUS" ENVIRONMENT FILES \
        SECURITY "SEE ALSO"; do
      grep -q "^$heading\$" <<<"$page" || fail "manual page lacks $heading"
    done
    grep -q -- "--approve" <<<"$page" || fail "manual page lacks the flags of run"
  fi
  local shell dest
  for shell in bash zsh fish; do
    case $shell in
      bash) dest="$share/bash-completion/completions/farrowquill" ;;
      zsh) dest="$share/zsh/$zsh_dir/_farrowquill" ;;
      fish) dest="$share/fish/vendor_completions.d/farrowquill.fish" ;;
    esac
    if [[ -f $dest ]]; then
      cmp -s "$dest" <("$bin" completion "$shell") || fail "$dest is not the $shell script"
    else
      fail "no $shell completion at $dest"
    fi
  done
}

install_prefix() {
  DESTDIR="$tmp/stage" cmake --install "$FQ_BUILD_DIR" --prefix /opt/fq >"$tmp/log" 2>&1 ||
    { cat "$tmp/log"; fail "cmake --install failed"; return; }
  check_tree "$tmp/stage" /opt/fq site-functions
  # Nothing lands outside DESTDIR and the prefix.
  local stray
  stray=$(cd "$tmp/stage" && find . -type f ! -path './opt/fq/*')
  expect_eq "files outside the prefix" "" "$stray"
}

install_package() {
  command -v cpack >/dev/null && command -v dpkg >/dev/null ||
    { echo "skipped: cpack or dpkg is missing"; exit 77; }
  (cd "$FQ_BUILD_DIR" && cpack -B "$tmp/pkg") >"$tmp/log" 2>&1 ||
    { cat "$tmp/log"; fail "cpack failed"; return; }
  local deb
  deb=$(ls "$tmp"/pkg/farrowquill_*.deb)
  expect_eq "Package" farrowquill "$(dpkg-deb -f "$deb" Package)"
  expect_eq "Version" "$(cut -d' ' -f2 <<<"$("$FQ_BIN" --version)")" "$(dpkg-deb -f "$deb" Version)"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  [[ $depends =~ (^|, )libc6( |,|$) ]] || fail "Depends lacks libc6: $depends"
  [[ $depends =~ (^|, )libcurl4( |,|$) ]] || fail "Depends lacks libcurl4: $depends"

  # A root with an empty package database: dpkg installs the files and
  # records them; the libraries the package depends on live outside it.
  local root="$tmp/root"
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
  touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
  # --path-include undoes a host's path-exclude (such as Docker images' on manual pages).
  dpkg --root="$root" --force-depends --force-not-root --path-include='/*' -i "$deb" >"$tmp/log" 2>&1 ||
    { cat "$tmp/log"; fail "dpkg -i failed"; return; }
  expect_eq "dpkg status" "install ok installed" \
    "$(dpkg-query --root="$root" -W -f='${Status}' farrowquill)"
  check_tree "$root" /usr vendor-completions
}

case $mode in
  prefix) install_prefix ;;
  package) install_package ;;
esac
[[ $failed == 0 ]] && echo "$mode: installed files work"
exit $failed
