; PRINT of every kind of value a program can make without built-ins.
module "print_values.qarvi" ir-version 1 imports 0

function @0 Main -> ANY {
  slots {
  }
  registers 11
  iterators 0
  bb0.entry.0:
    %0 = const.null
    %1 = const.logical true
    %2 = const.integer -42
    %3 = const.number 0.1
    %4 = const.decimal "12.50"
    %5 = const.string "tab\there"
    %6 = make.array %2, %3, %5
    %7 = const.string "key"
    %8 = make.map %7, %6
    print %0, %1, %2, %3
    print %4
    print %5
    print %6, %8
    %9 = const.number -0
    %10 = const.number 1e300
    print %9, %10
    return %0
}
