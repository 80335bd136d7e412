.name "app"
.version "0.0.0"
.capabilities 0x0000000000000000
.spans on
.import function "util" "Greet" as "Greet" version "^1.2"
.export procedure "Main" -> "Main"
.export function "Helper" -> "Helper"
.export class "Shape" -> "Shape"
.export class "Circle" -> "Circle"
module "app.qv" ir-version 1 imports 1

globals {
  global "Counter" : INTEGER
}

class @0 Shape {    ; app.qv:1:1
  property Name : STRING initializer @5    ; app.qv:3:5
  method Area -> @3    ; app.qv:3:5
}

class @1 Circle extends Shape {    ; app.qv:1:1
  property Radius : NUMBER    ; app.qv:3:5
  method Area -> @4    ; app.qv:3:5
}

procedure @0 Main -> ANY {    ; app.qv:3:5
  slots {
    $0 total : INTEGER [local]    ; app.qv:3:5
    $1 err : ANY [catch]    ; app.qv:3:5
    $2 item : ANY [local]    ; app.qv:3:5
  }
  registers 17
  iterators 1
  bb0.entry.0:
    %0 = const.integer 2    ; app.qv:4:3
    store.slot $0, %0    ; app.qv:4:3
    %1 = make.closure @2 captures($0)    ; app.qv:4:3
    %2 = call.import import@0 "Greet"(%0)    ; app.qv:4:3
    %3 = call.builtin "LEN"(%2)    ; app.qv:4:3
    %4 = call.builtin "TRIM"(%2)    ; app.qv:4:3
    %5 = make.array %3, %4, %1    ; app.qv:4:3
    iter.init iter0, %5, values    ; app.qv:4:3
    %6 = call.async.direct @1(%0)    ; app.qv:4:3
    %7 = await %6    ; app.qv:4:3
    %8 = const.string "tab\there \"q\""    ; app.qv:4:3
    %9 = const.number 3.25    ; app.qv:4:3
    print %7, %8, %9    ; app.qv:4:3
    try.enter bb2, <none>, bb3    ; app.qv:4:3
    jump bb1    ; app.qv:4:3
  bb1.try.body.1:
    %10 = const.number 1.5    ; app.qv:5:3
    %11 = new.object class@1 "Circle"(%10)    ; app.qv:5:3
    %12 = call.method %11.Area()    ; app.qv:5:3
    member.set %11, "Radius", %12    ; app.qv:5:3
    %13 = iter.next iter0, $2, <none>    ; app.qv:5:3
    print %13    ; app.qv:5:3
    try.leave bb3, depth 0    ; app.qv:5:3
  bb2.try.catch.2:
    catch.bind $1    ; app.qv:5:3
    try.leave bb3, depth 0    ; app.qv:5:3
  bb3.try.after.3:
    %14 = load.slot $0    ; app.qv:5:3
    %15 = load.global "Counter"    ; app.qv:5:3
    %16 = binary "+", %14, %15    ; app.qv:5:3
    store.global "Counter", %16    ; app.qv:5:3
    return %16    ; app.qv:5:3
}

function @1 Helper -> INTEGER async {    ; app.qv:3:5
  slots {
    $0 x : INTEGER [parameter]    ; app.qv:5:3
  }
  registers 1
  iterators 0
  bb0.entry.0:
    %0 = load.slot $0    ; app.qv:5:3
    return %0    ; app.qv:5:3
}

closure @2 <closure> -> ANY {    ; app.qv:3:5
  slots {
    $0 total : INTEGER [capture]    ; app.qv:5:3
  }
  registers 1
  iterators 0
  bb0.entry.0:
    %0 = load.slot $0    ; app.qv:5:3
    return %0    ; app.qv:5:3
}

method @3 Shape.Area -> NUMBER {    ; app.qv:3:5
  slots {
    $0 self : Shape [receiver]    ; app.qv:5:3
  }
  registers 1
  iterators 0
  bb0.entry.0:
    %0 = const.number 0    ; app.qv:5:3
    return %0    ; app.qv:5:3
}

method @4 Circle.Area -> NUMBER {    ; app.qv:3:5
  slots {
    $0 self : Circle [receiver]    ; app.qv:5:3
  }
  registers 3
  iterators 0
  bb0.entry.0:
    %0 = load.slot $0    ; app.qv:5:3
    %1 = member.get %0, "Radius"    ; app.qv:5:3
    %2 = binary "*", %1, %1    ; app.qv:5:3
    return %2    ; app.qv:5:3
}

property-initializer @5 Shape.Name -> STRING {    ; app.qv:3:5
  slots {
  }
  registers 1
  iterators 0
  bb0.entry.0:
    %0 = const.string "shape"    ; app.qv:5:3
    return %0    ; app.qv:5:3
}
