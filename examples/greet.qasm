; The main module of a two-module program: imports Greeting from the sibling module greet.util,
; which ziruzed finds as greet_util.qbc beside this file.
.name "greet"
.import function "greet.util" "Greeting" version "^1.0"
module "greet.qarvi" ir-version 1 imports 1

function @0 Main -> INTEGER {    ; greet.qarvi:1:1
  slots {
  }
  registers 3
  iterators 0
  bb0.entry.0:
    %0 = const.string "newcomer"    ; greet.qarvi:2:26
    %1 = call.import import@0 "Greeting"(%0)    ; greet.qarvi:2:9
    print %1    ; greet.qarvi:2:3
    %2 = const.integer 0    ; greet.qarvi:3:10
    return %2    ; greet.qarvi:3:3
}
