#!/usr/bin/env bash
# Runs the example programs of examples/ (compiled by qarvic into BUILD_DIR/examples/) with ziruzed, then
# two of them as application bundles and one as a standalone executable, and shows what each prints and
# the exit status it ends with.
set -uo pipefail
build_dir=$(cd "${1:?build dir}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
sources="$root/examples"
ziruzed="$build_dir/ziruzed"
examples="$build_dir/examples"
# Runs a program and shows its command line (paths relative to the build or the sources) and exit status.
run() {
  local title=$1
  shift
  echo
  echo "== $title"
  local shown
  shown=$(printf '%q ' "$@")
  shown=${shown//$build_dir\//}
  shown=${shown% }
  echo "\$ ${shown//$root\//}"
  "$@"
  echo "(exit status $?)"
}
show() {
  local title=$1
  shift
  run "$title" "$ziruzed" "$@"
}

"$ziruzed" --version
show "Hello (examples/hello.qarvi)" "$examples/hello.qbc"
show "Arithmetic: INTEGER, NUMBER and exact DECIMAL (examples/arithmetic.qarvi)" "$examples/arithmetic.qbc"
show "A loop whose sum becomes the exit status (examples/loop.qarvi)" "$examples/loop.qbc"
show "An uncaught error with its call stack (examples/error.qarvi)" "$examples/error.qbc"
show "Two modules: greet.qarvi imports Greeting from its sibling greet_util.qbc" "$examples/greet.qbc"
show "FizzBuzz (examples/fizzbuzz.qarvi)" "$examples/fizzbuzz.qbc"
show "Verifying a module" verify "$examples/greet.qbc"
show "Checking how a module set links" link-check "$examples/greet.qbc" "$examples/greet_util.qbc"
show "The same two modules as one application bundle (qarvic build --bundle)" "$examples/greet.qapp"
show "Describing the bundle" info "$examples/greet.qapp"
show "A bundle started with arguments, which APPARGUMENTS returns (examples/arguments.qarvi)" \
  "$examples/arguments.qapp" one "two words"
run "A standalone executable: ziruzed with the bundle inside (qarvic build --standalone)" \
  "$build_dir/qarvic" build --standalone "$examples/greet" "$sources/greet.qarvi" "$sources/greet_util.qarvi"
run "Running it" "$examples/greet"
run "Verifying it" "$examples/greet" --standalone-verify
echo
echo "The sources are in examples/, in Qarvi (.qarvi), compiled by qarvic (docs/qarvic.md); the qasm text"
echo "form of the IR (docs/qasm.md) assembles bytecode by hand."
exit 0
