; An integral NUMBER result is an exit status too.
module "exit_number.qarvi" ir-version 1 imports 0

function @0 Main -> NUMBER {
  slots {
  }
  registers 1
  iterators 0
  bb0.entry.0:
    %0 = const.number 7
    return %0
}
