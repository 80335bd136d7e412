; The entry module of a two-module set: Main returns lib's Twice(21); Other prints a line.
.name "app"
.version "1.0.0"
.import function "lib" "Twice" version "^2"
module "app.qarvi" ir-version 1 imports 1

function @0 Main -> INTEGER {    ; app.qarvi:1:1
  slots {
  }
  registers 2
  iterators 0
  bb0.entry.0:
    %0 = const.integer 21    ; app.qarvi:2:16
    %1 = call.import import@0 "Twice"(%0)    ; app.qarvi:2:10
    return %1    ; app.qarvi:2:3
}

function @1 Other -> INTEGER {    ; app.qarvi:4:1
  slots {
  }
  registers 2
  iterators 0
  bb0.entry.0:
    %0 = const.string "other entry"    ; app.qarvi:5:9
    print %0    ; app.qarvi:5:3
    %1 = const.integer 3    ; app.qarvi:6:10
    return %1    ; app.qarvi:6:3
}
