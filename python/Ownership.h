// Who keeps memory alive: the records behind the one lifetime rule of the
// package.
//
// An object that points into memory owned by another object (a layer, feature
// or reference of a database, a view of an image or a stream, a NumPy array
// over such a view, a layer builder of a database builder, a point inside a
// box or a collector) keeps that owner alive, and a call that would free the
// owner's memory while such objects exist is refused with BufferError: the
// destroy functions, MemoryStream reset and the writes that may move a
// stream's content. Allocations follow the same rule through their
// memoryview exports (AllocationViews.h).
//
// An owner record exists for a core object while anything points into it.
// Each of those objects holds one lease on the record (lifetimes.i attaches
// them), and the record holds a reference to the owner's pointer object, so
// the owner outlives its last lease. A record is also what marks an object
// busy while a call works on it without the interpreter.
#pragma once

#include <Python.h>

#include <cstddef>

namespace norldb4py {

struct Owner;

// The record of the core object at `core`, made on first use with `handle`
// (the owner's pointer object) as what it keeps alive; one more lease on it.
Owner* leaseOwner(const void* core, PyObject* handle);

// One more lease on a record that already has one.
void retainOwner(Owner* owner);

// Gives a lease back; the last one drops the record and the reference to the
// owner's pointer object, which may destroy the owner. Attached callers only.
void releaseOwner(Owner* owner);

// The owner's pointer object (borrowed).
PyObject* ownerHandle(const Owner* owner);

// Leases on the core object at `core`: 0 when nothing points into it.
size_t leasesOn(const void* core);

// BufferError "cannot OPERATION the CLASSNAME while objects taken from it are
// alive ..." when something points into the core object at `core`, after a
// garbage collection has dropped what only unreachable objects held: raised
// (PythonErrorSet), or set with true returned for code outside the
// exception handler (typemaps).
void refuseWhileLeased(const void* core, const char* className, const char* operation);
bool refusedWhileLeased(const void* core, const char* className, const char* operation);

// Marks an owner busy with `call` (a call running without the interpreter)
// for the scope's life; the scope holds a lease, so the owner stays alive.
class BusyOwner {
public:
    BusyOwner(const void* core, PyObject* handle, const char* call);
    ~BusyOwner();

    BusyOwner(const BusyOwner&) = delete;
    BusyOwner& operator=(const BusyOwner&) = delete;

private:
    Owner* m_owner;
};

// True while any owner is busy: the cheap test before the look-up below.
bool anyOwnerBusy();

// The call an owner is busy with, or null.
const char* busyWith(const Owner* owner);

// The record of the core object at `core` if there is one (borrowed).
Owner* findOwner(const void* core);

} // namespace norldb4py
