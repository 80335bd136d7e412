; Main returns -1: the exit status is 255.
module "exit_negative.qarvi" ir-version 1 imports 0

function @0 Main -> INTEGER {
  slots {
  }
  registers 1
  iterators 0
  bb0.entry.0:
    %0 = const.integer -1
    return %0
}
