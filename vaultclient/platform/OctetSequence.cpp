/*
 * Builds and ends a view over a byte buffer; a null buffer forces maximum and length to 0,
 * whatever counts were passed.
 */
#include "vaultclient/platform/OctetSequence.h"

_SEQUENCE_SEQUENCE_octet::_SEQUENCE_SEQUENCE_octet(uint32_t maximum, uint32_t length,
                                                   uint8_t* buffer, uint8_t release)
    : maximum_(buffer ? maximum : 0), length_(buffer ? (length <= maximum ? length : maximum) : 0),
      buffer_(buffer), release_(release != 0) {}

_SEQUENCE_SEQUENCE_octet::~_SEQUENCE_SEQUENCE_octet() {
    if (release_) delete[] buffer_;
}
