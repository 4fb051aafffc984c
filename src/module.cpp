// The Python face of tessaly: the module entry, the function table, the common
// call frame (binding, conversion, the work, the result) and the internal-error
// exception type. This is the only file that talks to the interpreter; the
// engine takes and returns plain values.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gene_feature.h"
#include "gotoh_local.h"
#include "gotoh_local_global.h"
#include "gotoh_local_kernels.h"
#include "gotoh_semi_global.h"
#include "multi_thread.h"
#include "utils.h"

namespace {

// ---------------------------------------------------------------------------
// Owned references

// Owns one strong reference. Adoption is always explicit: steal() takes over a
// new reference, borrow() adds one of its own.
class OwnedRef {
public:
    OwnedRef() noexcept = default;
    static OwnedRef steal(PyObject* obj) noexcept { return OwnedRef(obj); }
    static OwnedRef borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return OwnedRef(obj);
    }

    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    OwnedRef(OwnedRef&& other) noexcept : obj_(other.release()) {}
    OwnedRef& operator=(OwnedRef&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~OwnedRef() { reset(); }

    // The member is cleared before the old reference is dropped, so a
    // destructor that runs Python code never sees a dangling owner.
    void reset(PyObject* obj = nullptr) noexcept {
        PyObject* old = obj_;
        obj_ = obj;
        Py_XDECREF(old);
    }
    [[nodiscard]] PyObject* release() noexcept {
        PyObject* obj = obj_;
        obj_ = nullptr;
        return obj;
    }
    PyObject* get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    explicit OwnedRef(PyObject* obj) noexcept : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

// ---------------------------------------------------------------------------
// The error indicator

// Takes the pending exception out of the indicator as one normalised object
// carrying its traceback, or nothing when none is pending.
OwnedRef fetch_raised() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return OwnedRef::steal(PyErr_GetRaisedException());
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return {};
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return OwnedRef::steal(value);
#endif
}

// Puts a normalised exception back into the indicator.
void restore_raised(OwnedRef exception) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception.release());
#else
    PyObject* value = exception.release();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

// A Python exception on its way to the call frame, which puts it back into
// the indicator. Copyable only because thrown objects must be.
class PythonError {
public:
    explicit PythonError(OwnedRef exception) noexcept : exception_(std::move(exception)) {}
    PythonError(const PythonError& other) noexcept : exception_(OwnedRef::borrow(other.exception_.get())) {}
    PythonError& operator=(const PythonError&) = delete;

    PyObject* exception() const noexcept { return exception_.get(); }
    void restore() noexcept { restore_raised(std::move(exception_)); }

private:
    OwnedRef exception_;  // never null
};

// ---------------------------------------------------------------------------
// Interned attribute names, made on first use

enum class Name : std::uint8_t { Qualname, DunderName, All, Args, Count };

// A borrowed interned string, or nullptr with an error pending.
PyObject* interned(Name name) noexcept {
    static constexpr const char* texts[] = {"__qualname__", "__name__", "__all__", "args"};
    static PyObject* strings[static_cast<std::size_t>(Name::Count)] = {};
    PyObject*& slot = strings[static_cast<std::size_t>(name)];
    if (slot == nullptr) slot = PyUnicode_InternFromString(texts[static_cast<std::size_t>(name)]);
    return slot;
}

// ---------------------------------------------------------------------------
// PanicException

constexpr const char* kPanicDoc =
    "Raised when the native code of the tessaly module fails internally. Like SystemExit, it "
    "derives from BaseException rather than Exception, so it will typically propagate through "
    "the whole stack and make the interpreter exit.";

// The exception type, created on first need and kept for the life of the
// process; nullptr with an error pending when it cannot be created.
PyObject* panic_exception_type() noexcept {
    static PyObject* type = nullptr;
    if (type == nullptr)
        type = PyErr_NewExceptionWithDoc("native_runtime.PanicException", kPanicDoc,
                                         PyExc_BaseException, nullptr);
    return type;
}

// Sets a PanicException whose single argument is `message`.
void raise_panic(std::string_view message) noexcept {
    PyObject* type = panic_exception_type();
    if (type == nullptr) return;
    // The engine's messages are UTF-8; a stray byte must not lose the message.
    OwnedRef text = OwnedRef::steal(PyUnicode_DecodeUTF8(
        message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace"));
    if (!text) return;
    OwnedRef instance = OwnedRef::steal(PyObject_CallOneArg(type, text.get()));
    if (!instance) return;
    // Raised like any new exception, so one being handled becomes its context.
    PyErr_SetObject(type, instance.get());
}

// A PanicException raised by Python code that a conversion ran (an __index__
// method, say) does not pass through as an ordinary error: the interpreter
// prints it, and the call fails with an internal failure of the same message.
[[noreturn]] void rethrow_python_panic(OwnedRef exception) {
    std::string message = "Unwrapped panic from Python code";
    if (PyObject* args_name = interned(Name::Args)) {
        OwnedRef args = OwnedRef::steal(PyObject_GetAttr(exception.get(), args_name));
        if (args && PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) == 1 &&
            PyUnicode_Check(PyTuple_GET_ITEM(args.get(), 0))) {
            Py_ssize_t size = 0;
            if (const char* data = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(args.get(), 0), &size))
                message.assign(data, static_cast<std::size_t>(size));
        }
    }
    PyErr_Clear();

    static constexpr char notice[] =
        "tessaly: Python code raised a PanicException while the module was converting an "
        "argument.\n"
        "tessaly: it is printed below; the call fails with a new PanicException.\n";
    std::fwrite(notice, 1, sizeof notice - 1, stderr);
    std::fflush(stderr);
    restore_raised(std::move(exception));
    PyErr_PrintEx(0);
    throw tessaly::InternalFailure(std::move(message));
}

// ---------------------------------------------------------------------------
// Taking and raising Python errors

// Takes the pending exception out of the indicator. A conversion that
// signalled failure without setting one yields a SystemError.
[[nodiscard]] PythonError take_pending_error() {
    OwnedRef exception = fetch_raised();
    if (!exception) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        exception = fetch_raised();
        return PythonError(std::move(exception));
    }
    if (PyObject* panic = panic_exception_type()) {
        if (PyObject_TypeCheck(exception.get(), reinterpret_cast<PyTypeObject*>(panic)))
            rethrow_python_panic(std::move(exception));
    } else {
        // No such type could be made, so no instance of it can exist.
        PyErr_Clear();
    }
    return PythonError(std::move(exception));
}

// An exception of `type` whose argument is `message`.
[[nodiscard]] PythonError python_error(PyObject* type, std::string_view message) {
    OwnedRef text = OwnedRef::steal(
        PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (text) PyErr_SetObject(type, text.get());
    return take_pending_error();
}

// ---------------------------------------------------------------------------
// Results

// A creation call returned null: the interpreter reports its own error, and
// the call fails as an internal failure.
[[noreturn]] void creation_failed() {
    if (PyErr_Occurred()) PyErr_PrintEx(0);
    tessaly::fail("Python API call failed");
}

OwnedRef created(PyObject* obj) {
    if (obj == nullptr) creation_failed();
    return OwnedRef::steal(obj);
}

OwnedRef new_text(std::string_view text) {
    return created(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// The objects a result's columns share, made once per result: the three
// direction strings and the one-letter strings of ASCII letters (which the
// interpreter keeps as singletons anyway; asking once saves a call a column).
class ColumnTexts {
public:
    ColumnTexts() {
        for (auto d : {tessaly::StepDirection::Up, tessaly::StepDirection::Left,
                       tessaly::StepDirection::Diagonal})
            directions_[static_cast<std::size_t>(d)] = new_text(tessaly::direction_text(d));
    }
    // A new reference to the text of `d`.
    PyObject* direction(tessaly::StepDirection d) const noexcept {
        return OwnedRef::borrow(directions_[static_cast<std::size_t>(d)].get()).release();
    }
    // A new reference to the one-letter string of `c`.
    PyObject* letter(char32_t c) {
        if (c >= letters_.size()) return created(PyUnicode_FromOrdinal(static_cast<int>(c))).release();
        OwnedRef& slot = letters_[c];
        if (!slot) slot = created(PyUnicode_FromOrdinal(static_cast<int>(c)));
        return OwnedRef::borrow(slot.get()).release();
    }

private:
    std::array<OwnedRef, 3> directions_;
    std::array<OwnedRef, 128> letters_;
};

// A new reference to the int of `value`. A gap repeats the row (or the
// column) of the column before it: the int made for it then serves again.
PyObject* shared_index(std::uint64_t value, std::uint64_t& last_value, OwnedRef& last) {
    if (!last || value != last_value) {
        last = created(PyLong_FromUnsignedLongLong(value));
        last_value = value;
    }
    return OwnedRef::borrow(last.get()).release();
}

// The columns as a list. The engine's records are released as soon as they
// are converted.
//
// A column tuple holds only ints and strings, so it can never be part of a
// reference cycle: it leaves the collector's lists at once, as the collector
// would do itself at its next pass, rather than make every collection during
// a batch of calls walk the columns of the results so far.
OwnedRef align_map_list(std::vector<tessaly::AlignmentColumn>& align_map, ColumnTexts& texts) {
    OwnedRef list = created(PyList_New(static_cast<Py_ssize_t>(align_map.size())));
    OwnedRef row, col;
    std::uint64_t row_value = 0, col_value = 0;
    for (std::size_t k = 0; k < align_map.size(); ++k) {
        const tessaly::AlignmentColumn& c = align_map[k];
        OwnedRef tuple = created(PyTuple_New(6));
        PyObject* t = tuple.get();
        PyTuple_SET_ITEM(t, 0, texts.direction(c.direction));
        PyTuple_SET_ITEM(t, 1, shared_index(c.row, row_value, row));
        PyTuple_SET_ITEM(t, 2, shared_index(c.col, col_value, col));
        PyTuple_SET_ITEM(t, 3, texts.letter(c.seq1_char));
        PyTuple_SET_ITEM(t, 4, texts.letter(c.seq2_char));
        PyTuple_SET_ITEM(t, 5, texts.letter(c.relation));
        PyObject_GC_UnTrack(t);
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), tuple.release());
    }
    std::vector<tessaly::AlignmentColumn>().swap(align_map);
    return list;
}

// Results whose objects take more than this are checked against the memory
// the machine has before any object is made; smaller ones skip the look-up.
// The engine's records already exist: only the objects are still to come.
constexpr std::uint64_t kCheckedResultBytes = std::uint64_t{16} << 20;

// Counts one alignment map into the size of a result.
void count_align_map(tessaly::ResultSize& size, const std::vector<tessaly::AlignmentColumn>& align_map) {
    size.alignments += 1;
    size.columns += align_map.size();
    for (const auto& c : align_map) size.large_numbers += (c.row > 256 ? 1 : 0) + (c.col > 256 ? 1 : 0);
}

void require_result_memory(const tessaly::ResultSize& size, std::string_view what) {
    const std::uint64_t bytes = tessaly::result_object_bytes(size);
    if (bytes >= kCheckedResultBytes) tessaly::require_memory(bytes, what);
}

// (max_score, [(align_map, cigar), ...])
OwnedRef align_result_object(tessaly::AlignResult result) {
    tessaly::ResultSize size;
    for (const auto& a : result.alignments) count_align_map(size, a.align_map);
    require_result_memory(size, "the alignment result");

    ColumnTexts texts;
    OwnedRef alignments = created(PyList_New(static_cast<Py_ssize_t>(result.alignments.size())));
    for (std::size_t k = 0; k < result.alignments.size(); ++k) {
        tessaly::Alignment& a = result.alignments[k];
        OwnedRef pair = created(PyTuple_New(2));
        PyTuple_SET_ITEM(pair.get(), 0, align_map_list(a.align_map, texts).release());
        PyTuple_SET_ITEM(pair.get(), 1, new_text(a.cigar).release());
        std::string().swap(a.cigar);
        PyList_SET_ITEM(alignments.get(), static_cast<Py_ssize_t>(k), pair.release());
    }
    OwnedRef score = created(PyLong_FromLongLong(result.max_score));
    OwnedRef tuple = created(PyTuple_New(2));
    PyTuple_SET_ITEM(tuple.get(), 0, score.release());
    PyTuple_SET_ITEM(tuple.get(), 1, alignments.release());
    return tuple;
}

// [(name, feature_len, forward, max_score, align_map, cigar), ...]
OwnedRef feature_hits_object(std::vector<tessaly::FeatureHit> hits) {
    tessaly::ResultSize size;
    for (const auto& h : hits) count_align_map(size, h.align_map);
    require_result_memory(size, "the gene feature hits");

    ColumnTexts texts;
    OwnedRef list = created(PyList_New(static_cast<Py_ssize_t>(hits.size())));
    for (std::size_t k = 0; k < hits.size(); ++k) {
        tessaly::FeatureHit& h = hits[k];
        OwnedRef tuple = created(PyTuple_New(6));
        PyObject* t = tuple.get();
        PyTuple_SET_ITEM(t, 0, new_text(h.name).release());
        PyTuple_SET_ITEM(t, 1, created(PyLong_FromUnsignedLongLong(h.feature_len)).release());
        PyTuple_SET_ITEM(t, 2, OwnedRef::borrow(h.forward ? Py_True : Py_False).release());
        PyTuple_SET_ITEM(t, 3, created(PyLong_FromLongLong(h.max_score)).release());
        PyTuple_SET_ITEM(t, 4, align_map_list(h.align_map, texts).release());
        PyTuple_SET_ITEM(t, 5, new_text(h.cigar).release());
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), tuple.release());
    }
    return list;
}

// ---------------------------------------------------------------------------
// Argument conversions

// The __qualname__ of the type of `obj`, for conversion messages.
std::string type_name(PyObject* obj) {
    if (PyObject* attr = interned(Name::Qualname)) {
        OwnedRef name = OwnedRef::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(obj)), attr));
        if (name && PyUnicode_Check(name.get())) {
            Py_ssize_t size = 0;
            if (const char* data = PyUnicode_AsUTF8AndSize(name.get(), &size))
                return std::string(data, static_cast<std::size_t>(size));
        }
    }
    PyErr_Clear();
    return "<failed to extract type name>";
}

[[nodiscard]] PythonError cannot_convert(PyObject* obj, std::string_view target) {
    std::string message = "'";
    message += type_name(obj);
    message += "' object cannot be converted to '";
    message += target;
    message += "'";
    return python_error(PyExc_TypeError, message);
}

// The UTF-8 form of a str, read in place: valid while the str lives.
std::string_view as_text(PyObject* obj) {
    if (!PyUnicode_Check(obj)) throw cannot_convert(obj, "PyString");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) throw take_pending_error();
    return {data, static_cast<std::size_t>(size)};
}

std::string as_owned_text(PyObject* obj) { return std::string(as_text(obj)); }

std::int64_t as_signed64(PyObject* obj) {
    OwnedRef index = OwnedRef::steal(PyNumber_Index(obj));
    if (!index) throw take_pending_error();
    const long long value = PyLong_AsLongLong(index.get());
    if (value == -1 && PyErr_Occurred()) throw take_pending_error();
    return value;
}

std::uint64_t as_unsigned64(PyObject* obj) {
    OwnedRef index = OwnedRef::steal(PyNumber_Index(obj));
    if (!index) throw take_pending_error();
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw take_pending_error();
    return value;
}

// The double rounded to the nearest float; beyond the float range (from the
// midpoint between FLT_MAX and 2^128 on) it becomes an infinity.
float nearest_float(double value) noexcept {
    constexpr double overflow_from = 0x1.ffffffp127;
    if (value >= overflow_from) return std::numeric_limits<float>::infinity();
    if (value <= -overflow_from) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

float as_single_float(PyObject* obj) {
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) throw take_pending_error();
    return nearest_float(value);
}

char32_t as_code_point(PyObject* obj) {
    if (!PyUnicode_Check(obj)) throw cannot_convert(obj, "PyString");
    // A lone surrogate has no UTF-8 form and is refused like any such text.
    as_text(obj);
    if (PyUnicode_GetLength(obj) != 1) throw python_error(PyExc_ValueError, "expected a string of length 1");
    const Py_UCS4 cp = PyUnicode_ReadChar(obj, 0);
    if (cp == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) throw take_pending_error();
    return static_cast<char32_t>(cp);
}

// One alignment column as the printer takes it. Item 0, the direction, must
// be text but is not printed, so it is checked and dropped.
tessaly::PrintColumn as_column(PyObject* obj) {
    if (!PyTuple_Check(obj)) throw cannot_convert(obj, "PyTuple");
    const Py_ssize_t length = PyTuple_GET_SIZE(obj);
    if (length != 6)
        throw python_error(PyExc_ValueError, "Expected tuple of length 6, but got tuple of length " +
                                                 std::to_string(length) + ".");
    as_text(PyTuple_GET_ITEM(obj, 0));
    tessaly::PrintColumn column;
    column.row = as_unsigned64(PyTuple_GET_ITEM(obj, 1));
    column.col = as_unsigned64(PyTuple_GET_ITEM(obj, 2));
    column.seq1_char = as_code_point(PyTuple_GET_ITEM(obj, 3));
    column.seq2_char = as_code_point(PyTuple_GET_ITEM(obj, 4));
    column.relation = as_code_point(PyTuple_GET_ITEM(obj, 5));
    return column;
}

// The length of a sequence is only a hint for the reservation; a __len__ that
// claims more than this does not get to claim the memory up front.
constexpr std::size_t kMaxReservedColumns = std::size_t{1} << 20;

std::vector<tessaly::PrintColumn> as_column_sequence(PyObject* obj) {
    if (!PySequence_Check(obj)) throw cannot_convert(obj, "Sequence");
    std::vector<tessaly::PrintColumn> columns;
    const Py_ssize_t length = PyObject_Length(obj);
    if (length < 0)
        PyErr_Clear();
    else
        columns.reserve(std::min(static_cast<std::size_t>(length), kMaxReservedColumns));
    OwnedRef iterator = OwnedRef::steal(PyObject_GetIter(obj));
    if (!iterator) throw take_pending_error();
    while (OwnedRef item = OwnedRef::steal(PyIter_Next(iterator.get()))) columns.push_back(as_column(item.get()));
    if (PyErr_Occurred()) throw take_pending_error();
    return columns;
}

// Converts one argument. A TypeError of exactly that type is replaced by one
// that names the parameter; it keeps the replaced error's cause but does not
// chain the replaced error itself. Other errors pass unchanged.
template <typename Convert>
auto convert_argument(const char* parameter, PyObject* value, Convert convert) -> decltype(convert(value)) {
    try {
        return convert(value);
    } catch (const PythonError& error) {
        PyObject* replaced = error.exception();
        if (!Py_IS_TYPE(replaced, reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) throw;
        OwnedRef message = OwnedRef::steal(PyUnicode_FromFormat("argument '%s': %S", parameter, replaced));
        if (!message) throw take_pending_error();
        PyErr_SetObject(PyExc_TypeError, message.get());
        PythonError labelled = take_pending_error();
        if (PyObject* cause = PyException_GetCause(replaced)) PyException_SetCause(labelled.exception(), cause);
        throw labelled;
    }
}

// ---------------------------------------------------------------------------
// Binding

constexpr std::size_t kMaxParameters = 8;
using Slots = std::array<PyObject*, kMaxParameters>;  // borrowed from the caller

struct CallSignature {
    const char* function;
    std::span<const char* const> parameters;  // all positional-or-keyword, all required
};

[[nodiscard]] PythonError type_error_from_format(OwnedRef message) {
    if (!message) return take_pending_error();
    PyErr_SetObject(PyExc_TypeError, message.get());
    return take_pending_error();
}

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
std::string quoted_name_list(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k > 0) out += names.size() == 2 ? " and " : (k + 1 == names.size() ? ", and " : ", ");
        out += '\'';
        out += names[k];
        out += '\'';
    }
    return out;
}

// Keyword names are compared as UTF-8 bytes; one without a UTF-8 form
// matches no parameter.
std::optional<std::size_t> parameter_index(const CallSignature& sig, PyObject* keyword) {
    if (!PyUnicode_Check(keyword)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(keyword, &size);
    if (data == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    const std::string_view name(data, static_cast<std::size_t>(size));
    for (std::size_t k = 0; k < sig.parameters.size(); ++k)
        if (name == sig.parameters[k]) return k;
    return std::nullopt;
}

Slots bind_arguments(const CallSignature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const std::size_t count = sig.parameters.size();
    const auto given = static_cast<std::size_t>(nargs);
    if (given > count)
        throw type_error_from_format(OwnedRef::steal(PyUnicode_FromFormat(
            "%s() takes %zu positional arguments but %zu were given", sig.function, count, given)));

    Slots slots{};
    std::copy_n(args, given, slots.begin());

    const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        const std::optional<std::size_t> index = parameter_index(sig, keyword);
        if (!index)
            throw type_error_from_format(OwnedRef::steal(PyUnicode_FromFormat(
                "%s() got an unexpected keyword argument '%S'", sig.function, keyword)));
        if (slots[*index] != nullptr)
            throw type_error_from_format(OwnedRef::steal(PyUnicode_FromFormat(
                "%s() got multiple values for argument '%s'", sig.function, sig.parameters[*index])));
        slots[*index] = args[nargs + k];
    }

    if (given < count) {
        std::vector<const char*> missing;
        for (std::size_t k = 0; k < count; ++k)
            if (slots[k] == nullptr) missing.push_back(sig.parameters[k]);
        if (!missing.empty()) {
            std::string message = sig.function;
            message += "() missing " + std::to_string(missing.size()) + " required positional ";
            message += missing.size() == 1 ? "argument: " : "arguments: ";
            message += quoted_name_list(missing);
            throw python_error(PyExc_TypeError, message);
        }
    }
    return slots;
}

// ---------------------------------------------------------------------------
// The call frame

// Runs `body` and turns every way it can fail into a Python exception: a
// Python error is put back, an internal failure becomes a PanicException, a
// shortage of memory a MemoryError.
template <typename Body>
PyObject* guarded(Body body) noexcept {
    try {
        return body().release();
    } catch (PythonError& error) {
        error.restore();
    } catch (const tessaly::InternalFailure& failure) {
        raise_panic(failure.message());
    } catch (const tessaly::MemoryShortfall& shortfall) {
        PyErr_SetString(PyExc_MemoryError, shortfall.what());
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError, "tessaly: a memory allocation failed during the call");
    } catch (const std::exception& e) {
        // Not raised through fail(), so nothing has been reported yet.
        const tessaly::InternalFailure failure(e.what());
        tessaly::report_failure(failure);
        raise_panic(failure.message());
    } catch (...) {
        const tessaly::InternalFailure failure("unknown C++ exception");
        tessaly::report_failure(failure);
        raise_panic(failure.message());
    }
    return nullptr;
}

// The one frame of every call: bind, convert, work, build the result. The
// interpreter lock is held throughout.
template <typename Work>
PyObject* run_call(const CallSignature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   Work work) noexcept {
    return guarded([&] { return work(sig, bind_arguments(sig, args, nargs, kwnames)); });
}

using AlignFunction = tessaly::AlignResult (*)(std::string_view, std::string_view, const tessaly::ScoringParams&);

// The four scores, from the parameter at `first` on, in order.
tessaly::ScoringParams convert_scores(const CallSignature& sig, const Slots& slots, std::size_t first) {
    const auto& p = sig.parameters;
    tessaly::ScoringParams scores;
    scores.chr_match = convert_argument(p[first], slots[first], as_signed64);
    scores.chr_mismatch = convert_argument(p[first + 1], slots[first + 1], as_signed64);
    scores.gap_open = convert_argument(p[first + 2], slots[first + 2], as_signed64);
    scores.gap_extend = convert_argument(p[first + 3], slots[first + 3], as_signed64);
    return scores;
}

OwnedRef align_call(const CallSignature& sig, const Slots& slots, AlignFunction align) {
    const auto& p = sig.parameters;
    const std::string_view seq1 = convert_argument(p[0], slots[0], as_text);
    const std::string_view seq2 = convert_argument(p[1], slots[1], as_text);
    const tessaly::ScoringParams scores = convert_scores(sig, slots, 2);
    return align_result_object(align(seq1, seq2, scores));
}

OwnedRef print_align_map_call(const CallSignature& sig, const Slots& slots) {
    const auto& p = sig.parameters;
    const std::int64_t max_score = convert_argument(p[0], slots[0], as_signed64);
    const std::vector<tessaly::PrintColumn> align_map = convert_argument(p[1], slots[1], as_column_sequence);
    tessaly::print_align_map(max_score, align_map);
    return OwnedRef::borrow(Py_None);
}

OwnedRef gene_feature_detector_call(const CallSignature& sig, const Slots& slots) {
    const auto& p = sig.parameters;
    std::string seq = convert_argument(p[0], slots[0], as_owned_text);
    std::string feature_file = convert_argument(p[1], slots[1], as_owned_text);
    const std::uint64_t thread = convert_argument(p[2], slots[2], as_unsigned64);
    const tessaly::ScoringParams scores = convert_scores(sig, slots, 3);
    const float min_similarity = convert_argument(p[7], slots[7], as_single_float);
    return feature_hits_object(
        tessaly::gene_feature_detector(std::move(seq), std::move(feature_file), thread, scores, min_similarity));
}

// ---------------------------------------------------------------------------
// The function table

constexpr const char* kAlignerParameters[] = {"seq1", "seq2", "chr_match", "chr_mismatch", "gap_open", "gap_extend"};
constexpr const char* kPrintParameters[] = {"max_score", "align_map"};
constexpr const char* kDetectorParameters[] = {"seq",          "feature_file", "thread",     "chr_match",
                                               "chr_mismatch", "gap_open",     "gap_extend", "min_similarity"};

constexpr CallSignature kPrintAlignMap{"print_align_map", kPrintParameters};
constexpr CallSignature kLocalAlign{"gotoh_local_align", kAlignerParameters};
constexpr CallSignature kLocalAlignAll{"gotoh_local_align_all", kAlignerParameters};
constexpr CallSignature kLocalGlobalAlign{"gotoh_local_global_align", kAlignerParameters};
constexpr CallSignature kLocalGlobalAlignAll{"gotoh_local_global_align_all", kAlignerParameters};
constexpr CallSignature kSemiGlobalAlign{"gotoh_semi_global_align", kAlignerParameters};
constexpr CallSignature kSemiGlobalAlignAll{"gotoh_semi_global_align_all", kAlignerParameters};
constexpr CallSignature kGeneFeatureDetector{"gene_feature_detector", kDetectorParameters};

using FastWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

template <const CallSignature& Sig, AlignFunction Align>
PyObject* aligner_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_call(Sig, args, nargs, kwnames,
                    [](const CallSignature& sig, const Slots& slots) { return align_call(sig, slots, Align); });
}

PyObject* print_align_map_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_call(kPrintAlignMap, args, nargs, kwnames, print_align_map_call);
}

PyObject* gene_feature_detector_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_call(kGeneFeatureDetector, args, nargs, kwnames, gene_feature_detector_call);
}

struct FunctionEntry {
    const char* name;
    FastWithKeywords entry;
    const char* doc;  // empty: __doc__ is None
};

constexpr FunctionEntry kFunctions[] = {
    {kPrintAlignMap.function, print_align_map_entry, ""},
    {kLocalAlign.function, aligner_entry<kLocalAlign, tessaly::local_align_best>, "Do gotoh local alignment"},
    {kLocalAlignAll.function, aligner_entry<kLocalAlignAll, tessaly::local_align_all>,
     "Do gotoh local alignment all alignment"},
    {kLocalGlobalAlign.function, aligner_entry<kLocalGlobalAlign, tessaly::local_global_align_best>,
     "Do gotoh local alignment"},
    {kLocalGlobalAlignAll.function, aligner_entry<kLocalGlobalAlignAll, tessaly::local_global_align_all>,
     "Do gotoh local alignment all alignment"},
    {kSemiGlobalAlign.function, aligner_entry<kSemiGlobalAlign, tessaly::semi_global_align_best>,
     "Do gotoh local alignment"},
    {kSemiGlobalAlignAll.function, aligner_entry<kSemiGlobalAlignAll, tessaly::semi_global_align_all>,
     "Do gotoh local alignment all alignment"},
    {kGeneFeatureDetector.function, gene_feature_detector_entry, ""},
};

// ---------------------------------------------------------------------------
// Module initialisation

PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "tessaly",
    .m_doc = "Gotoh affine-gap alignment of nucleotide sequences under IUPAC codes, and a threaded gene "
             "feature detector.",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

// type, value and traceback of an exception, for a failure message.
std::string describe_exception(PyObject* exception) {
    OwnedRef traceback = OwnedRef::steal(PyException_GetTraceback(exception));
    OwnedRef text = OwnedRef::steal(PyUnicode_FromFormat("type %R, value %R, traceback %R",
                                                         reinterpret_cast<PyObject*>(Py_TYPE(exception)),
                                                         exception, traceback ? traceback.get() : Py_None));
    if (text) {
        Py_ssize_t size = 0;
        if (const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size))
            return std::string(data, static_cast<std::size_t>(size));
    }
    PyErr_Clear();
    return "<the error could not be described>";
}

// The module's __all__, made on first need.
OwnedRef module_all(PyObject* module) {
    PyObject* all_name = interned(Name::All);
    if (all_name == nullptr) throw take_pending_error();
    OwnedRef all = OwnedRef::steal(PyObject_GetAttr(module, all_name));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw take_pending_error();
        PyErr_Clear();
        all = OwnedRef::steal(PyList_New(0));
        if (!all) throw take_pending_error();
        if (PyObject_SetAttr(module, all_name, all.get()) < 0) throw take_pending_error();
    }
    if (!PyList_Check(all.get())) throw cannot_convert(all.get(), "PyList");
    return all;
}

void register_function(PyObject* module, const FunctionEntry& entry) {
    const char* module_name = PyModule_GetName(module);
    if (module_name == nullptr) throw take_pending_error();
    OwnedRef module_name_text = OwnedRef::steal(PyUnicode_FromString(module_name));
    if (!module_name_text) throw take_pending_error();

    // The function object points at its record for as long as it lives, and
    // the interpreter never says when that ends: the record is never freed.
    auto* definition = new PyMethodDef{
        .ml_name = entry.name,
        .ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry.entry)),
        .ml_flags = METH_FASTCALL | METH_KEYWORDS,
        .ml_doc = entry.doc,
    };
    OwnedRef function = OwnedRef::steal(PyCFunction_NewEx(definition, module, module_name_text.get()));
    if (!function) throw take_pending_error();

    PyObject* name_attr = interned(Name::DunderName);
    if (name_attr == nullptr) throw take_pending_error();
    OwnedRef name = OwnedRef::steal(PyObject_GetAttr(function.get(), name_attr));
    if (!name) throw take_pending_error();
    as_text(name.get());

    OwnedRef all = module_all(module);
    if (PyList_Append(all.get(), name.get()) < 0) {
        OwnedRef error = fetch_raised();
        tessaly::fail("could not append __name__ to __all__: " +
                      (error ? describe_exception(error.get()) : std::string("no error was set")));
    }
    if (PyObject_SetAttr(module, name.get(), function.get()) < 0) throw take_pending_error();
}

}  // namespace

PyMODINIT_FUNC PyInit_tessaly() {
    return guarded([] {
        // A kernel chosen through the environment that cannot be followed
        // stops the import, before any call could run with another one.
        if (const std::optional<std::string> refusal = tessaly::kernel_choice_refusal())
            throw python_error(PyExc_ImportError, "tessaly: " + *refusal);
        OwnedRef module = OwnedRef::steal(PyModule_Create2(&module_definition, 1013));
        if (!module) throw take_pending_error();
        for (const FunctionEntry& entry : kFunctions) register_function(module.get(), entry);
        return module;
    });
}
