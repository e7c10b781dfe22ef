/*
 * Keeps one Owner record per core address in a mutex-guarded map, counting the leases taken on it.
 * The first lease makes the record and takes a reference to the handle; the last release erases it
 * and drops that reference outside the lock. BusyOwner takes a lease for its scope and marks the
 * record busy, counting busy records in an atomic. refusedWhileLeased checks the lease count, runs
 * a garbage collection and checks again before setting BufferError.
 */
#include "Ownership.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "PythonErrors.h"

namespace norldb4py {

// handle carries the one reference taken when the record is made; busyWith is null unless a
// BusyOwner scope is open.
struct Owner {
    const void* core;
    PyObject* handle;
    size_t leases;
    const char* busyWith;
};

namespace {

// The lock matters only where the interpreter runs without a global lock.
std::mutex g_ownersMutex;
std::unordered_map<const void*, Owner*> g_owners;
// Read by anyOwnerBusy without the mutex, so the common case of no busy owner costs no lock.
std::atomic<size_t> g_busyOwners{0};

} // namespace

Owner* leaseOwner(const void* core, PyObject* handle) {
    std::lock_guard<std::mutex> lock(g_ownersMutex);
    // operator[] inserts a null entry for an unseen core, so the same slot both detects and stores
    // a new record. A later lease passing another handle keeps the first one.
    Owner*& owner = g_owners[core];
    if (!owner) {
        owner = new Owner{core, handle, 0, nullptr};
        Py_INCREF(handle);
    }
    ++owner->leases;
    return owner;
}

void retainOwner(Owner* owner) {
    std::lock_guard<std::mutex> lock(g_ownersMutex);
    ++owner->leases;
}

void releaseOwner(Owner* owner) {
    PyObject* handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_ownersMutex);
        if (--owner->leases == 0) {
            g_owners.erase(owner->core);
            handle = owner->handle;
            // The record is freed here: an Owner pointer must not be used after its last release.
            delete owner;
        }
    }
    // Outside the lock: the owner's destroy function may run here.
    Py_XDECREF(handle);
}

PyObject* ownerHandle(const Owner* owner) { return owner->handle; }

size_t leasesOn(const void* core) {
    std::lock_guard<std::mutex> lock(g_ownersMutex);
    auto it = g_owners.find(core);
    return it == g_owners.end() ? 0 : it->second->leases;
}

Owner* findOwner(const void* core) {
    std::lock_guard<std::mutex> lock(g_ownersMutex);
    auto it = g_owners.find(core);
    return it == g_owners.end() ? nullptr : it->second;
}

bool refusedWhileLeased(const void* core, const char* className, const char* operation) {
    // A null core counts as having no leases.
    size_t leases = core ? leasesOn(core) : 0;
    if (leases == 0) return false;
    // What holds the leases may be garbage no longer reachable (a frame kept
    // by a traceback, a cycle): collected first, so that only live objects
    // stand in the way.
    PyGC_Collect();
    leases = leasesOn(core);
    if (leases == 0) return false;
    PyErr_Format(PyExc_BufferError,
                 "cannot %s the %s while objects taken from it are alive (%zu layers, features, references, views "
                 "or arrays); release them first",
                 operation, className, leases);
    return true;
}

void refuseWhileLeased(const void* core, const char* className, const char* operation) {
    if (refusedWhileLeased(core, className, operation)) raisePending();
}

BusyOwner::BusyOwner(const void* core, PyObject* handle, const char* call) : m_owner(leaseOwner(core, handle)) {
    std::lock_guard<std::mutex> lock(g_ownersMutex);
    m_owner->busyWith = call;
    ++g_busyOwners;
}

BusyOwner::~BusyOwner() {
    {
        std::lock_guard<std::mutex> lock(g_ownersMutex);
        m_owner->busyWith = nullptr;
        --g_busyOwners;
    }
    // Called after the lock is dropped, because releaseOwner takes the same non-recursive mutex.
    releaseOwner(m_owner);
}

bool anyOwnerBusy() { return g_busyOwners.load() != 0; }

const char* busyWith(const Owner* owner) {
    std::lock_guard<std::mutex> lock(g_ownersMutex);
    return owner->busyWith;
}

} // namespace norldb4py
