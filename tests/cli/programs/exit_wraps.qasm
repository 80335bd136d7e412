; Main returns 300: the exit status is taken modulo 256.
module "exit_wraps.qarvi" ir-version 1 imports 0

function @0 Main -> INTEGER {
  slots {
  }
  registers 1
  iterators 0
  bb0.entry.0:
    %0 = const.integer 300
    return %0
}
