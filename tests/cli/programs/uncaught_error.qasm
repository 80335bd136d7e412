; An error raised two calls deep and never caught: printed with its call stack, status 1.
module "uncaught_error.qarvi" ir-version 1 imports 0

function @0 Main -> INTEGER {    ; uncaught_error.qarvi:1:1
  slots {
  }
  registers 3
  iterators 0
  bb0.entry.0:
    %0 = const.integer 10    ; uncaught_error.qarvi:2:10
    %1 = const.integer 0    ; uncaught_error.qarvi:2:14
    %2 = call.direct @1(%0, %1)    ; uncaught_error.qarvi:2:3
    return %2    ; uncaught_error.qarvi:3:3
}

function @1 Divide -> INTEGER {    ; uncaught_error.qarvi:5:1
  slots {
    $0 a : INTEGER [parameter]    ; uncaught_error.qarvi:5:17
    $1 b : INTEGER [parameter]    ; uncaught_error.qarvi:5:20
  }
  registers 3
  iterators 0
  bb0.entry.0:
    %0 = load.slot $0    ; uncaught_error.qarvi:6:10
    %1 = load.slot $1    ; uncaught_error.qarvi:6:14
    %2 = binary "/", %0, %1    ; uncaught_error.qarvi:6:12
    return %2    ; uncaught_error.qarvi:6:3
}
