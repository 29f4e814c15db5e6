/*
 * Builds an error's printable text by following its cause pointers to the end.
 */
#include "common/error.hpp"

namespace qv::common {

std::string Error::full_text() const {
    std::string out = text_;
    for (const Error* c = cause(); c != nullptr; c = c->cause()) {
        out += ": ";
        out += c->text();
    }
    return out;
}

}  // namespace qv::common
