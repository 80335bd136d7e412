.name "attrs"
.spans off
.exports none
module "attrs.qv" ir-version 1 imports 0

class @0 Box {    ; attrs.qv:1:1
  property Size : INTEGER initializer @1    ; attrs.qv:2:3 offset 4 length 9
  method Open -> @0
}

method @0 Box.Open -> ANY name Open owner "Box" async receiver $0 entry bb0 params 0 captures 0 {
  slots {
    $0 self : Box [receiver]
  }
  registers 2
  iterators 1
  bb0."first block":
    %0 = load.slot $0 {integer=5, text="x"}
    iter.init iter0, %0, pairs
    %1 = iter.next iter0, $0, <none>
    return %1
}

property-initializer @1 Box.Size -> INTEGER {
  slots {
  }
  registers 1
  iterators 0
  bb0.entry.0:
    %0 = const.number 0.5 {number=0x7ff8000000000123}
    return %0
}
