#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Puts the licence line "SPDX-License-Identifier: Apache-2.0" into the header comment of
# every source file git tracks: C++ (.cpp, .h), CMake (CMakeLists.txt, .cmake), shell (.sh,
# and scripts without an extension whose first line runs a shell) and Python (.py). The
# line goes first, or right after the "#!" line (and a Python coding line). A file that
# names its licence in its first lines already is left alone, so running it again changes
# nothing.
#
# Usage: tools/add-spdx.sh           add the line where it is missing
#        tools/add-spdx.sh --check   list the files without it; status 1 if there are any
#
# Generated sources carry the line only if their generator writes it: put it into the
# generator's header text too, or the next run of the generator drops it again.
set -euo pipefail
cd "$(dirname "$0")/.."

tag="SPDX-License-Identifier: Apache-2.0"
check=0
case "${1:-}" in
    --check) check=1 ;;
    "") ;;
    *) echo "usage: tools/add-spdx.sh [--check]" >&2; exit 2 ;;
esac

comment_for() {  # the comment marker of a source file, or nothing for other files
    case "${1##*/}" in
        *.cpp | *.h) echo "//" ;;
        CMakeLists.txt | *.cmake | *.sh | *.py) echo "#" ;;
        *.*) ;;
        *) if head -n 1 -- "$1" | grep -qE '^#!(/usr/bin/env |/bin/|/usr/bin/)(ba|da)?sh\b'; then
               echo "#"
           fi ;;
    esac
}

missing=0
while IFS= read -r -d '' file; do
    [ -f "$file" ] && [ -s "$file" ] || continue
    marker=$(comment_for "$file")
    [ -n "$marker" ] || continue
    if head -n 5 -- "$file" | grep -qE '^(//|#) SPDX-License-Identifier:'; then
        continue
    fi
    if [ "$check" = 1 ]; then
        echo "$file"
        missing=1
        continue
    fi
    # The line it goes after: none, the "#!" line, or a Python coding line after that.
    after=0
    if head -n 1 -- "$file" | grep -q '^#!'; then after=1; fi
    if [[ "$file" == *.py ]] &&
        sed -n "$((after + 1))p" -- "$file" | grep -qE '^[ \t\f]*#.*coding[:=][ \t]*[-_.a-zA-Z0-9]+'; then
        after=$((after + 1))
    fi
    if [ "$after" = 0 ]; then
        sed -i "1i $marker $tag" -- "$file"
    else
        sed -i "${after}a $marker $tag" -- "$file"
    fi
done < <(git ls-files -z)

if [ "$check" = 1 ] && [ "$missing" = 1 ]; then
    echo "add-spdx: the files above have no licence line: run tools/add-spdx.sh" >&2
    exit 1
fi
