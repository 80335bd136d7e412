; An error that nobody catches: ziruzed prints it with its call stack and exits with status 1.
.name "error"
module "error.qarvi" ir-version 1 imports 0

function @0 Main -> INTEGER {    ; error.qarvi:1:1
  slots {
  }
  registers 3
  iterators 0
  bb0.entry.0:
    %0 = const.integer 10    ; error.qarvi:2:17
    %1 = const.integer 0    ; error.qarvi:2:21
    %2 = call.direct @1(%0, %1)    ; error.qarvi:2:10
    return %2    ; error.qarvi:2:3
}

function @1 Average -> INTEGER {    ; error.qarvi:4:1
  slots {
    $0 total : INTEGER [parameter]    ; error.qarvi:4:18
    $1 count : INTEGER [parameter]    ; error.qarvi:4:25
  }
  registers 3
  iterators 0
  bb0.entry.0:
    %0 = load.slot $0    ; error.qarvi:5:10
    %1 = load.slot $1    ; error.qarvi:5:18
    %2 = binary "/", %0, %1    ; error.qarvi:5:16
    return %2    ; error.qarvi:5:3
}
