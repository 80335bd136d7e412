; Any other result gives exit status 0.
module "exit_text.qarvi" ir-version 1 imports 0

function @0 Main -> STRING {
  slots {
  }
  registers 1
  iterators 0
  bb0.entry.0:
    %0 = const.string "done"
    return %0
}
