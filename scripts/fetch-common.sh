# Shared by the fetch scripts (sourced): what a failed registry client said, in one line.
# npm ends with a pointer to its log and pip with its verdict, so the telling line is searched for.
client_reason() {
  local line
  line=$(grep -m1 -E 'FetchError|request to |No matching|E40[34] |ETARGET' "$1") ||
    line=$(grep -v -e '^\s*$' -e 'complete log' -e '^npm error *$' "$1" | tail -n 1)
  line=${line#npm error }
  echo "${line#npm ERR! }"
}
