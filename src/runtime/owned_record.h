// A C record with an init/free pair (the error records of every subsystem), owned by a scope: set up
// when made, freed when the scope ends.
#ifndef QARVI_RUNTIME_OWNED_RECORD_H
#define QARVI_RUNTIME_OWNED_RECORD_H

namespace qarvi {

template <typename Record, void (*Init)(Record*), void (*Free)(Record*)>
struct OwnedRecord {
  OwnedRecord() { Init(&record); }
  ~OwnedRecord() { Free(&record); }
  OwnedRecord(const OwnedRecord&) = delete;
  OwnedRecord& operator=(const OwnedRecord&) = delete;

  Record record;
};

}  // namespace qarvi

#endif
