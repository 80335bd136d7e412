; A library module: Twice(n) returns n * 2.
.name "lib"
.version "2.3.0"
module "lib.qarvi" ir-version 1 imports 0

function @0 Twice -> INTEGER {    ; lib.qarvi:1:1
  slots {
    $0 n : INTEGER [parameter]    ; lib.qarvi:1:16
  }
  registers 3
  iterators 0
  bb0.entry.0:
    %0 = load.slot $0    ; lib.qarvi:2:10
    %1 = const.integer 2    ; lib.qarvi:2:14
    %2 = binary "*", %0, %1    ; lib.qarvi:2:12
    return %2    ; lib.qarvi:2:3
}
