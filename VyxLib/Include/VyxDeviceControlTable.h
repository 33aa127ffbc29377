// The device-control agent's property table: the camera's properties with their last descriptor and
// state, kept current from lists, descriptors and states, and turned into change notifications.
#pragma once

#include "OvrelPlatformSync.h"
#include "OvrelUniversalString.h"
#include "VyxDeviceControlProtocol.h"
#include "VyxValue.h"

#include <list>
#include <map>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace DeviceControl {

// What a notification says about its ids.
enum EnumPropertyNotify {
    kPropertyNotify_Added = 1,            // properties became complete (one id, or a whole batch)
    kPropertyNotify_Removed = 2,          // complete properties left the camera's list (all of that list)
    kPropertyNotify_DescriptorChange = 3, // one complete property's descriptor changed
    kPropertyNotify_StateChange = 4       // one complete property's state changed, or came after a set
};

// The two ways out of the table, supplied by the agent that holds it.
class PropertyTableOutlet {
public:
    // Appends the notification to the agent's notification queue (the ids are copied). Called with
    // the table lock, and for added notifications the batching lock, held; must not call back into
    // the table.
    virtual void PostPropertyNotify(EnumPropertyNotify code, const std::vector<u32>& ids) = 0;
    // Builds the request for the channel's negotiated version and queues it, only while the agent's
    // send thread runs. Answers true when it was queued, false when nothing was. Throws what building
    // throws (no version negotiated, channel not open, a value too large). SetProperty calls it with
    // the table lock held.
    virtual bool QueuePropertyRequest(const DeviceControlProtocol::PropertyRequest& request) = 0;
    // Drops every queued request.
    virtual void ClearQueuedRequests() = 0;

protected:
    ~PropertyTableOutlet() = default;
};

// The table. Properties are kept in the order of the camera's last list, with those first met in a
// descriptor or a state appended; a property is complete, and visible to the read operations and
// to set, restore and refresh, once a state and a descriptor of the same value type have arrived.
//
// Threads: the apply operations run on the agent's receive thread; ClearProperties on its send and
// receive threads and in Stop; every other operation on any thread. Every access holds the table
// lock; copies are made under it. Lock order: table lock, batching lock, the outlet's notification
// queue; or table lock, the outlet's send queue. A standard exception inside an operation (memory
// exhaustion) is reported as an internal error and thrown as a Universal::StdExceptionError.
class PropertyTable {
public:
    // Empty, list pending, batching off.
    explicit PropertyTable(PropertyTableOutlet& outlet);
    ~PropertyTable();

    PropertyTable(const PropertyTable&) = delete;
    PropertyTable& operator=(const PropertyTable&) = delete;

    // ---- From the agent's receive thread, with records from the reply readers ----

    // The camera's new list: undefined ids (0) and repeated ids are dropped with a warning; properties
    // not listed are removed (one removed notification for those that were complete); the table takes
    // the list's order; new ids are added incomplete; then a descriptor and a state are requested for
    // every incomplete property, in table order.
    void UpdatePropertyList(std::vector<u32> ids);
    // Completes the descriptor in place (displayIndex 0 becomes the id; attributes sorted) and applies
    // it; invalid ids, undefined types and type mismatches are logged and the descriptor dropped.
    void ApplyPropertyDescriptor(PropertyDescriptor& descriptor);
    // Sets the value's invalid flag from state flag 0x1 in place and applies the state; invalid ids,
    // undefined types and type mismatches are logged and the state dropped.
    void ApplyPropertyState(PropertyState& state);

    // ---- From the agent's start and its request queuing ----

    // Batching of added notifications: while on, properties that become complete are collected;
    // switching it off posts them in one added notification, in completion order.
    void SetPropertyListActive(bool on);
    // True while the table is not fully loaded: empty, a property incomplete, or (else) a list
    // pending. ids, when given, receives the incomplete ids in table order.
    bool GetIdsWithoutDescriptor(std::vector<u32>* ids) const;
    // The list-pending flag: raised when a GetPropList is queued (which also resets the
    // all-descriptors event), lowered once a list has been applied.
    void SetListPending(bool pending);
    bool IsListPending() const;
    // Set only while the table is not empty, every property is complete and no list is pending.
    Platform::EventCondition_Cpp& GetAllDescriptorsEvent() { return m_allDescriptorsEvent; }

    // ---- From the agent's threads and Stop ----

    // Drops every queued request, empties the table and the batched ids, resets the all-descriptors
    // event; posts nothing; the list-pending flag and batching stay as they are.
    void ClearProperties();

    // ---- Read operations, any thread: copies of complete properties ----

    bool HasProperty(u32 id) const;
    // kValueType_None for an unknown id or an incomplete property.
    EnumValueType GetPropertyValueType(u32 id) const;
    // False, out untouched, for an unknown id or an incomplete property.
    bool GetProperty(u32 id, Property& out) const;
    bool GetPropertyState(u32 id, PropertyState& out) const;
    bool GetPropertyDescriptor(u32 id, PropertyDescriptor& out) const;
    // Complete properties in table order.
    std::list<Property> GetProperties() const;
    std::vector<u32> GetPropertyIds() const;
    // The descriptor's name of any property in the table, complete or not; empty when unknown.
    std::string GetPropertyName(u32 id) const;

    // ---- Change requests, any thread; none waits for the camera ----

    // Queues SetPropValue, then GetPropState. False for a value of type 0 or marked invalid, an
    // unknown or incomplete id, a disabled or read-only property, or when nothing was queued. A size
    // that does not fit the value's fixed-size type throws ModuleError 0x00650005, a type other than
    // the property's 0x00650002. Once the set is queued, the next state of the property posts a state
    // notification even when it equals the stored one.
    bool SetProperty(u32 id, const VyxValue& value);
    // Queue RestorePropValue / RefreshProp for a complete property, or for kAllProperties whatever
    // the table holds. False when the id is not a complete property or nothing was queued.
    bool RestorePropertyValue(u32 id);
    bool RefreshProperty(u32 id);

private:
    struct IndexEntry {
        std::list<Property>::iterator property;
        bool setPending;
    };

    bool QueueWithCheck(DeviceControlProtocol::EnumMessageType type, u32 id);
    // The caller holds the table lock.
    const Property* FindComplete(u32 id) const;
    void CheckComplete(Property& property);
    void AnnounceAdded(u32 id);
    void UpdateTableSignal();
    std::list<Property>::iterator Append(Property property);

    PropertyTableOutlet& m_outlet;

    mutable Platform::Mutex_Cpp m_tableLock; // recursive: the completeness check runs under its caller's hold
    std::list<Property> m_properties;
    std::map<u32, IndexEntry> m_index;
    Platform::EventCondition_Cpp m_allDescriptorsEvent;
    bool m_listPending;

    Platform::Mutex_Cpp m_batchingLock;
    bool m_batching;
    std::vector<u32> m_batchedIds;
};

} // namespace DeviceControl
} // namespace Vyx
} // namespace Ovrel
