#!/usr/bin/env bash
# The manual page and the bash completion name exactly the commands and options that
# `orvane --help` prints, and the manual page renders without a warning.
# Every format the program lists is named in the manual page and the README.
#   docs_test.sh ORVANE MANPAGE COMPLETION README
set -uo pipefail
orvane=$1 manpage=$2 completion=$3 readme=$4
PATH="$(dirname "$(realpath "$orvane")"):$PATH"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The long and short options in a text ("--first", "-h"), one per line, sorted.
options_in() { grep -oE '(^|[^[:alnum:]-])--?[a-z][a-z0-9-]*' | sed -E 's/^[^-]*//' | sort -u; }
# The commands of usage lines ("Usage: orvane COMMAND ...", "    orvane COMMAND ...").
commands_in() { grep -oE '^(Usage:)?[[:space:]]*orvane [a-z][a-z-]*' | sed -E 's/.*orvane //' | sort -u; }
# Lines in the first list and not the second, then the reverse.
differ() { comm -3 <(echo "$1") <(echo "$2"); }

help=$("$orvane" --help) || fail "orvane --help failed"
help_options=$(options_in <<<"$help")
help_commands=$(commands_in <<<"$help")
[[ -n $help_options && -n $help_commands ]] || fail "no options or commands found in --help"

# The manual page as a reader sees it, without comments and roff escapes.
if ! command -v man >/dev/null; then
    echo "man is not installed"
    exit 77
fi
page=$(MANWIDTH=1000 man -l -Tutf8 -P cat "$manpage" 2>/dev/null | sed 's/\x08.//g; s/‐/-/g') ||
    fail "man cannot render $manpage"
d=$(differ "$help_options" "$(options_in <<<"$page")")
[[ -z $d ]] || fail "options only in --help (left) or only in the manual page (right):"$'\n'"$d"
synopsis=$(sed -n '/^SYNOPSIS/,/^[A-Z]/p' <<<"$page")
d=$(differ "$help_commands" "$(commands_in <<<"$synopsis")")
[[ -z $d ]] || fail "commands only in --help (left) or only in the manual page (right):"$'\n'"$d"
# The formats of --help's list, each by its name in capitals (BMP) in the page and the README.
formats=$(sed -n '/^Formats/,/^$/p' <<<"$help" | grep -oE '^  [a-z0-9]+' | tr -d ' ')
[[ -n $formats ]] || fail "no formats found in --help"
for f in $formats; do
    name=${f^^}
    grep -qw -- "$name" <<<"$page" || fail "the manual page does not name the format $name"
    grep -qw -- "$name" "$readme" || fail "the README does not name the format $name"
done
# What lintian checks: groff's warnings.
warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$manpage" 2>&1 >/dev/null)
[[ -z $warnings ]] || fail "the manual page has warnings:"$'\n'"$warnings"

# The completion: what Tab offers after "orvane", and after "orvane COMMAND -" (short options
# included).
# shellcheck source=/dev/null
source "$completion"
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    _orvane 2>/dev/null
    printf '%s\n' "${COMPREPLY[@]}"
}
empty=$(mktemp -d) || exit 1
trap 'rmdir "$empty"' EXIT
completed_commands=$(cd "$empty" && complete_words orvane "" | sort -u)
d=$(differ "$help_commands" "$completed_commands")
[[ -z $d ]] || fail "commands only in --help (left) or only in the completion (right):"$'\n'"$d"
completed_options=$(
    complete_words orvane -
    for c in $help_commands; do complete_words orvane "$c" -; done
)
d=$(differ "$help_options" "$(sort -u <<<"$completed_options")")
[[ -z $d ]] || fail "options only in --help (left) or only in the completion (right):"$'\n'"$d"

exit $failed
