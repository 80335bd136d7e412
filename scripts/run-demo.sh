#!/usr/bin/env bash
# Runs the example programs of examples/ (assembled into BUILD_DIR/examples/) with ziruzed and shows
# what each prints and the exit status it ends with.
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
show "Hello" "$examples/hello.qbc"
show "Arithmetic: INTEGER, NUMBER and exact DECIMAL" "$examples/arithmetic.qbc"
show "A loop whose sum becomes the exit status" "$examples/loop.qbc"
show "An uncaught error with its call stack" "$examples/error.qbc"
show "Two modules: greet imports its sibling greet_util.qbc" "$examples/greet.qbc"
show "FizzBuzz, compiled from Qarvi source (examples/fizzbuzz.qarvi) by qarvic" "$examples/fizzbuzz.qbc"
show "Verifying a module" verify "$examples/greet.qbc"
show "Checking how a module set links" link-check "$examples/greet.qbc" "$examples/greet_util.qbc"
echo
echo "The sources are in examples/: Qarvi (.qarvi, compiled by qarvic, docs/qarvic.md) and the qasm"
echo "text form of the IR (.qasm, docs/qasm.md)."
exit 0
