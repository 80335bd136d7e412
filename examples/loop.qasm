; Adds 1 to 10 in a loop and returns the sum (55) as the exit status.
.name "loop"
module "loop.qarvi" ir-version 1 imports 0

function @0 Main -> INTEGER {    ; loop.qarvi:1:1
  slots {
    $0 i : INTEGER [local]    ; loop.qarvi:2:3
    $1 total : INTEGER [local]    ; loop.qarvi:3:3
  }
  registers 12
  iterators 0
  bb0.entry.0:
    %0 = const.integer 1    ; loop.qarvi:2:7
    store.slot $0, %0    ; loop.qarvi:2:3
    %1 = const.integer 0    ; loop.qarvi:3:11
    store.slot $1, %1    ; loop.qarvi:3:3
    jump bb1    ; loop.qarvi:4:3
  bb1.test.1:
    %2 = load.slot $0    ; loop.qarvi:4:9
    %3 = const.integer 10    ; loop.qarvi:4:14
    %4 = binary "<=", %2, %3    ; loop.qarvi:4:11
    branch %4, bb2, bb3    ; loop.qarvi:4:3
  bb2.body.2:
    %5 = load.slot $1    ; loop.qarvi:5:13
    %6 = load.slot $0    ; loop.qarvi:5:21
    %7 = binary "+", %5, %6    ; loop.qarvi:5:19
    store.slot $1, %7    ; loop.qarvi:5:5
    %8 = load.slot $0    ; loop.qarvi:6:9
    %9 = const.integer 1    ; loop.qarvi:6:13
    %10 = binary "+", %8, %9    ; loop.qarvi:6:11
    store.slot $0, %10    ; loop.qarvi:6:5
    jump bb1    ; loop.qarvi:7:3
  bb3.done.3:
    %11 = load.slot $1    ; loop.qarvi:8:9
    print %11    ; loop.qarvi:8:3
    return %11    ; loop.qarvi:9:3
}
