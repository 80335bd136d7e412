; The first program: prints a greeting and ends with exit status 0.
.name "hello"
module "hello.qarvi" ir-version 1 imports 0

function @0 Main -> INTEGER {    ; hello.qarvi:1:1
  slots {
  }
  registers 2
  iterators 0
  bb0.entry.0:
    %0 = const.string "Hello from Qarvi!"    ; hello.qarvi:2:9
    print %0    ; hello.qarvi:2:3
    %1 = const.integer 0    ; hello.qarvi:3:10
    return %1    ; hello.qarvi:3:3
}
