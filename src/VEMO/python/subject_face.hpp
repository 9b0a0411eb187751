// How a subject reaches Python: as the object it already is there when Python made it, else
// lent, with the Python object ended together with the subject.
#pragma once

#include <pybind11/pybind11.h>

namespace VEMO::Util::Message {
class Subject;
}

namespace VEMO::python {

// None for null. A subject the library made (the progress of one synchronisation, on the stack
// of the call) lives no longer than the operation; an observer may keep what it was handed, so
// once the subject is destroyed its Python object raises RuntimeError "... is no longer
// available" on every use, and passing it where a subject is expected is a TypeError.
pybind11::object subject_to_python(Util::Message::Subject* subject);

}  // namespace VEMO::python
