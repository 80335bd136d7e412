; The library module greet.util: Greeting(name) joins a salutation and the name.
.name "greet.util"
.version "1.2.0"
module "greet_util.qarvi" ir-version 1 imports 0

function @0 Greeting -> STRING {    ; greet_util.qarvi:1:1
  slots {
    $0 name : STRING [parameter]    ; greet_util.qarvi:1:19
  }
  registers 3
  iterators 0
  bb0.entry.0:
    %0 = const.string "Welcome, "    ; greet_util.qarvi:2:10
    %1 = load.slot $0    ; greet_util.qarvi:2:24
    %2 = binary "+", %0, %1    ; greet_util.qarvi:2:22
    return %2    ; greet_util.qarvi:2:3
}
