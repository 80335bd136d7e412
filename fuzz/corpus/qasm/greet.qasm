; Greets through an imported routine and returns the length of the greeting.
.name "greet"
.version "1.0.0"
.import function "util" "Greet" as "Hello" version "^1.2"
module "greet.qv" ir-version 1 imports 1

globals {
  global "Total" : INTEGER
}

function @0 Main -> INTEGER {    ; greet.qv:1:1
  slots {
    $0 who : STRING [parameter]    ; greet.qv:1:15
  }
  registers 3
  iterators 0
  bb0.entry.0:
    %0 = load.slot $0    ; greet.qv:2:14
    %1 = call.import import@0 "Hello"(%0)    ; greet.qv:2:8 length 9
    %2 = call.builtin "LEN"(%1)    ; greet.qv:3:10
    store.global "Total", %2    ; greet.qv:3:3
    return %2    ; greet.qv:4:3
}
