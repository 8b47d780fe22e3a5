/*
 * Creates the shared Returned on first use and never deletes it.
 */
#include "log/returned_records.h"

namespace zorlin::log {

Returned& TheReturned() {
  // Static initialisation here is thread-safe, so concurrent first calls get one instance.
  static Returned* const returned = new Returned;
  return *returned;
}

}  // namespace zorlin::log
