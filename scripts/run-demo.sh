#!/usr/bin/env bash
# Runs the example programs of examples/ (compiled by qarvic into BUILD_DIR/examples/) with ziruzed and
# shows what each prints and the exit status it ends with.
set -uo pipefail
build_dir=$(cd "${1:?build dir}" && pwd)
ziruzed="$build_dir/ziruzed"
examples="$build_dir/examples"
show() {
  local title=$1
  shift
  echo
  echo "== $title"
  echo "\$ ziruzed ${*//$build_dir\//}"
  "$ziruzed" "$@"
  echo "(exit status $?)"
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
echo
echo "The sources are in examples/, in Qarvi (.qarvi), compiled by qarvic (docs/qarvic.md); the qasm text"
echo "form of the IR (docs/qasm.md) assembles bytecode by hand."
exit 0
