// The configuration records' own operations.
#include "config/model.hpp"

#include "base/console.hpp"

namespace vq {

// Decodes JSON into configuration records and writes records back as text, without code per record
// type. Each Schema lists a record's fields, and each field function turns a record pointer into a
// Slot, a typed pointer to where one value lives. Decoder follows the parser's events and fills
// slots; encode and dump walk the same tables to write them out. Slots own nothing, so the record
// must outlive any slot made from it.
std::string Tunnel::Name() const {
    return Format("<%s:%d -> %s:%d>", {Listen.Addr, Listen.Port, Connect.Addr, Connect.Port});
}

}  // namespace vq
