; Arithmetic on the three numeric kinds: INTEGER is exact 64-bit, "/" of two INTEGERs gives a NUMBER,
; and DECIMAL values are exact decimal fractions.
.name "arithmetic"
module "arithmetic.qarvi" ir-version 1 imports 0

function @0 Main -> INTEGER {    ; arithmetic.qarvi:1:1
  slots {
  }
  registers 13
  iterators 0
  bb0.entry.0:
    %0 = const.integer 6    ; arithmetic.qarvi:2:9
    %1 = const.integer 7    ; arithmetic.qarvi:2:13
    %2 = binary "*", %0, %1    ; arithmetic.qarvi:2:11
    %3 = const.integer 4    ; arithmetic.qarvi:3:14
    %4 = binary "/", %1, %3    ; arithmetic.qarvi:3:12
    %5 = binary "%", %1, %3    ; arithmetic.qarvi:4:12
    print %2, %4, %5    ; arithmetic.qarvi:2:3
    %6 = const.decimal "0.1"    ; arithmetic.qarvi:5:9
    %7 = const.decimal "0.2"    ; arithmetic.qarvi:5:15
    %8 = binary "+", %6, %7    ; arithmetic.qarvi:5:13
    %9 = const.decimal "10"    ; arithmetic.qarvi:6:9
    %10 = const.decimal "3"    ; arithmetic.qarvi:6:14
    %11 = binary "/", %9, %10    ; arithmetic.qarvi:6:12
    print %8, %11    ; arithmetic.qarvi:5:3
    %12 = const.integer 0    ; arithmetic.qarvi:7:10
    return %12    ; arithmetic.qarvi:7:3
}
