.name "qarvi.internal.service_abi_1_11"
.version "1.11.0"
.capabilities 0x0000000000000000
.spans on
.import builtin "qarvi.core" "APPARGUMENTS" as "ReservedServiceAbiRequirement"
.exports none
module "service_guard.qarvi" ir-version 1 imports 1

function @0 ReservedServiceAbiGuard -> INTEGER {    ; service_guard.qarvi:1:1
  slots {
  }
  registers 1
  iterators 0
  bb0.entry.0:
    %0 = const.integer 0    ; service_guard.qarvi:1:1
    return %0    ; service_guard.qarvi:1:1
}
