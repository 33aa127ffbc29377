// The device-control property table: list, descriptor and state updates, completeness, change
// detection, batching of added notifications, reads and the checks of set, restore and refresh.

#include "VyxDeviceControlTable.h"

#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

// A standard exception (memory exhaustion) leaves a table operation as an internal error; the
// scope locks release the table on the way out.
#define OVREL_TABLE_CATCH_STD                                                         \
    catch (const std::exception& exception)                                           \
    {                                                                                 \
        OVREL_THROW_INTERNAL_ERROR(::Ovrel::Universal::StdExceptionError(exception), nullptr); \
    }

namespace Ovrel {
namespace Vyx {
namespace DeviceControl {

using namespace DeviceControlProtocol;
using Platform::ScopedLock;

namespace {

// Keeps the known properties in list order, with an index from id to list position, and merges id
// lists, descriptors and states as they arrive. A property is complete once its state and
// descriptor agree on a nonzero type, and the lookups of whole records and ids show complete ones
// only. Changes leave through the outlet as notifications, wanted changes as queued requests whose
// effect returns as a later state. The table lock guards list, index and pending marks, the
// batching lock the collected ids; where both are held, the table lock comes first.
constexpr u32 kInvalidId = 0xFFFFFFFFu;

// Descriptors and states with either id are refused before they can create a table entry.
bool IsInvalidId(u32 id)
{
    return id == 0 || id == kInvalidId;
}

} // namespace

// The list starts as pending, so the table cannot count as loaded until SetListPending(false) and
// a later check of the signal.
PropertyTable::PropertyTable(PropertyTableOutlet& outlet)
    : m_outlet(outlet), m_listPending(true), m_batching(false)
{
}

PropertyTable::~PropertyTable() = default;

// ---- Internal steps; the caller holds the table lock ----

void PropertyTable::UpdateTableSignal()
{
    // An empty table is not loaded, even when no list is awaited. Otherwise one incomplete
    // property is enough: with three properties and one of them without a type, the event is
    // reset.
    bool loaded = !m_properties.empty() && !m_listPending;
    for (const Property& property : m_properties) {
        if (!loaded)
            break;
        loaded = property.valueType != 0;
    }
    if (loaded)
        m_allDescriptorsEvent.Set();
    else
        m_allDescriptorsEvent.Reset();
}

// CheckComplete calls this under the table lock, so code that holds the batching lock must not go
// on to take the table lock. While batching is on, ids pile up until SetPropertyListActive turns
// it off and posts them together.
void PropertyTable::AnnounceAdded(u32 id)
{
    ScopedLock batching(m_batchingLock);
    if (m_batching)
        m_batchedIds.push_back(id);
    else
        m_outlet.PostPropertyNotify(kPropertyNotify_Added, std::vector<u32>{id});
}

// Promotes an entry to complete, once, after either half has been stored. The callers already hold
// the table lock, so it must let the same thread take it again.
void PropertyTable::CheckComplete(Property& property)
{
    ScopedLock lock(m_tableLock);
    if (property.valueType != 0)
        return;
    const u32 stateType = property.state.valueType;
    const u32 descriptorType = property.descriptor.valueType;
    // Type 0 stands for a half that has not arrived.
    if (stateType == 0 || descriptorType == 0)
        return;
    if (stateType == descriptorType) {
        // Set before the signal check, which counts this property as complete by its type.
        property.valueType = stateType;
        AnnounceAdded(property.id);
        UpdateTableSignal();
    } else {
        // Both halves stay stored and the entry stays incomplete, so a later state or descriptor
        // of the right type can still complete it.
        Universal::LogError(L"Vyx ch2 property (id=%u) state/descriptor type mismatch (%u!=%u).",
                            unsigned(property.id), unsigned(stateType), unsigned(descriptorType));
    }
}

// Adds an entry at the end. The caller holds the table lock and has made sure that the id is not
// in the index. The new entry is incomplete, hence the reset of the event.
std::list<Property>::iterator PropertyTable::Append(Property property)
{
    m_allDescriptorsEvent.Reset();
    const u32 id = property.id;
    const auto position = m_properties.insert(m_properties.end(), std::move(property));
    // List and index must agree: without this rollback a later update would not find the list
    // entry and would add a second one.
    try {
        m_index.emplace(id, IndexEntry{position, false});
    } catch (...) {
        m_properties.erase(position);
        throw;
    }
    return position;
}

// The pointer refers to the live list entry, so it is good only while the caller keeps the table
// lock.
const Property* PropertyTable::FindComplete(u32 id) const
{
    const auto entry = m_index.find(id);
    if (entry == m_index.end() || entry->second.property->valueType == 0)
        return nullptr;
    return &*entry->second.property;
}

// ---- Updates from the camera ----

void PropertyTable::UpdatePropertyList(std::vector<u32> ids)
{
    try {
        const auto zeros = std::remove(ids.begin(), ids.end(), 0u);
        if (zeros != ids.end()) {
            ids.erase(zeros, ids.end());
            Universal::LogWarning(L"Vyx ch2 ignoring undefined ids in property list.");
        }

        // The first occurrence of an id keeps its place; later ones go, with one warning per id.
        std::map<u32, std::size_t> occurrences;
        // The ids 5, 7, 5 give listed 5, 7 and a count of 2 for id 5. The count map serves below
        // as the set of listed ids too.
        std::vector<u32> listed;
        listed.reserve(ids.size());
        for (u32 id : ids) {
            if (occurrences[id]++ == 0)
                listed.push_back(id);
        }
        for (u32 id : listed) {
            if (occurrences[id] > 1)
                Universal::LogWarning(L"Vyx ch2 ignoring duplicate id (%u) in property list.", unsigned(id));
        }

        std::vector<u32> removed;
        {
            ScopedLock lock(m_tableLock);
            // Drops entries that are no longer listed. Only complete ones go into removed, because
            // incomplete ones have not been through AnnounceAdded.
            for (auto it = m_properties.begin(); it != m_properties.end();) {
                if (occurrences.count(it->id) != 0) {
                    ++it;
                    continue;
                }
                if (it->valueType != 0)
                    removed.push_back(it->id);
                // The index entry goes first, as the id is read from the list entry that the next
                // line destroys.
                m_index.erase(it->id);
                it = m_properties.erase(it);
            }

            // Every property left is listed, so each listed id is found at or after the cursor.
            auto cursor = m_properties.begin();
            // Brings the list into the listed order. With entries 1, 2, 3 and listed ids 3, 1, 4,
            // 2: 3 moves in front of 1, 1 is at the cursor and advances it to 2, 4 is inserted
            // before 2, and 2 advances the cursor to the end.
            for (u32 id : listed) {
                const auto entry = m_index.find(id);
                if (entry != m_index.end()) {
                    // Splicing keeps list iterators valid, so the index needs no update after a
                    // move.
                    if (entry->second.property == cursor)
                        ++cursor;
                    else
                        m_properties.splice(cursor, m_properties, entry->second.property);
                    continue;
                }
                // A new entry has no type yet, so the table no longer counts as loaded.
                m_allDescriptorsEvent.Reset();
                Property property;
                property.id = id;
                const auto position = m_properties.insert(cursor, std::move(property));
                try {
                    m_index.emplace(id, IndexEntry{position, false});
                } catch (...) {
                    m_properties.erase(position);
                    throw;
                }
            }
        }

        // Posted with the table lock released, and before requests for incomplete entries are
        // queued.
        if (!removed.empty())
            m_outlet.PostPropertyNotify(kPropertyNotify_Removed, removed);

        // The lock was free in between, so the table is looked at afresh. Entries still incomplete
        // from an earlier list are included and asked for again.
        std::vector<u32> incomplete;
        {
            ScopedLock lock(m_tableLock);
            UpdateTableSignal();
            for (const Property& property : m_properties) {
                if (property.valueType == 0)
                    incomplete.push_back(property.id);
            }
        }
        // Both halves are requested even if one is already there. The copied ids allow queueing
        // outside the table lock.
        for (u32 id : incomplete) {
            m_outlet.QueuePropertyRequest(PropertyRequest{kMessageType_GetPropDesc, id, VyxValue()});
            m_outlet.QueuePropertyRequest(PropertyRequest{kMessageType_GetPropState, id, VyxValue()});
        }
    }
    OVREL_TABLE_CATCH_STD
}

// Completes the given descriptor in place, then stores a copy. An invalid id or undefined type is
// logged and the descriptor dropped, while unknown flags or user levels give a warning and it is
// still used.
void PropertyTable::ApplyPropertyDescriptor(PropertyDescriptor& descriptor)
{
    try {
        const char* name = descriptor.name.c_str();
        if (IsInvalidId(descriptor.id)) {
            Universal::LogError(L"Vyx ch2 property descriptor with invalid id = %u. [%hs]", unsigned(descriptor.id),
                                name);
            return;
        }
        if (descriptor.valueType == 0) {
            Universal::LogError(L"Vyx ch2 property descriptor (id=%u) has undefined type. [%hs]",
                                unsigned(descriptor.id), name);
            return;
        }
        if (descriptor.flags > kPropertyDescriptor_KnownFlags)
            Universal::LogWarning(L"Vyx ch2 property descriptor (id=%u) has unknown flags (0x%X). [%hs]",
                                  unsigned(descriptor.id), unsigned(descriptor.flags), name);
        if (!IsDefinedUserLevel(descriptor.userLevel))
            Universal::LogWarning(L"Vyx ch2 property descriptor (id=%u) has unknown user level (%u). [%hs]",
                                  unsigned(descriptor.id), unsigned(descriptor.userLevel), name);
        // An index of 0 is replaced by the id: id 12 with index 0 gets 12.
        if (descriptor.displayIndex == 0)
            descriptor.displayIndex = descriptor.id;
        // Must come before the comparison below: the stored descriptor has its derived fields
        // filled, so an unsorted one would look changed.
        SortAttributes(descriptor, descriptor.name);

        ScopedLock lock(m_tableLock);
        const auto entry = m_index.find(descriptor.id);
        // A descriptor may come before the list that names it. The entry then waits for its state,
        // and with one half missing there is nothing for CheckComplete to do.
        if (entry == m_index.end()) {
            Property property;
            property.id = descriptor.id;
            property.descriptor = descriptor;
            Append(std::move(property));
            return;
        }
        Property& property = *entry->second.property;
        if (property.id != descriptor.id)
            OVREL_THROW_INTERNAL_ERROR(Universal::ModuleError(Universal::kGeneralError_UnexpectedError),
                                       L"prop.id == descriptor.id");
        // Until the property is complete, a newer descriptor replaces the older one without a
        // DescriptorChange; the property is announced as added once the types agree.
        if (property.valueType == 0) {
            property.descriptor = descriptor;
            CheckComplete(property);
            return;
        }
        // The type is fixed once a property is complete, so a descriptor of another type is
        // dropped and the stored one stays.
        if (property.valueType != descriptor.valueType) {
            Universal::LogError(L"Vyx ch2 property descriptor (id=%u) type mismatch. [%hs]", unsigned(descriptor.id),
                                name);
            return;
        }
        if (descriptor != property.descriptor) {
            property.descriptor = descriptor;
            m_outlet.PostPropertyNotify(kPropertyNotify_DescriptorChange, std::vector<u32>{descriptor.id});
        }
    }
    OVREL_TABLE_CATCH_STD
}

void PropertyTable::ApplyPropertyState(PropertyState& state)
{
    try {
        // Looked up for the log lines; empty while no descriptor is known for the id.
        const std::string name = GetPropertyName(state.id);
        if (IsInvalidId(state.id)) {
            Universal::LogError(L"Vyx ch2 property state with invalid id = %u. [%hs]", unsigned(state.id),
                                name.c_str());
            return;
        }
        if (state.valueType == 0) {
            Universal::LogError(L"Vyx ch2 property state (id=%u) has undefined type. [%hs]", unsigned(state.id),
                                name.c_str());
            return;
        }
        if (state.flags > kPropertyState_KnownFlags)
            Universal::LogWarning(L"Vyx ch2 property state (id=%u) has unknown flags (0x%X). [%hs]", unsigned(state.id),
                                  unsigned(state.flags), name.c_str());
        // The flag is carried over to the value itself, so code that gets the value alone can tell
        // that it is invalid.
        if ((state.flags & kPropertyState_NotValid) != 0)
            state.value.value.SetInvalid(true);

        ScopedLock lock(m_tableLock);
        const auto entry = m_index.find(state.id);
        if (entry == m_index.end()) {
            Property property;
            property.id = state.id;
            property.state = state;
            Append(std::move(property));
            return;
        }
        // The mark is used up by the first state that arrives for the id, even one that is dropped
        // further down for its type.
        const bool pending = entry->second.setPending;
        entry->second.setPending = false;
        Property& property = *entry->second.property;
        if (property.id != state.id)
            OVREL_THROW_INTERNAL_ERROR(Universal::ModuleError(Universal::kGeneralError_UnexpectedError),
                                       L"prop.id == state.id");
        if (property.valueType == 0) {
            property.state = state;
            CheckComplete(property);
            return;
        }
        if (property.valueType != state.valueType) {
            Universal::LogError(L"Vyx ch2 property state (id=%u) type mismatch. [%hs]", unsigned(state.id),
                                name.c_str());
            return;
        }
        // A state that follows a set is reported even if nothing changed. If a set asks for 5 and
        // the camera stays at 3, the returned 3 still posts a StateChange, so listeners learn the
        // outcome. Without a pending set an equal state is silent.
        if (!pending && state == property.state)
            return;
        property.state = state;
        m_outlet.PostPropertyNotify(kPropertyNotify_StateChange, std::vector<u32>{state.id});
    }
    OVREL_TABLE_CATCH_STD
}

// ---- Start support ----

void PropertyTable::SetPropertyListActive(bool on)
{
    try {
        ScopedLock batching(m_batchingLock);
        // Repeating the current mode does nothing, so the collected ids are posted on the change
        // from on to off.
        if (on == m_batching)
            return;
        m_batching = on;
        if (!on && !m_batchedIds.empty()) {
            std::vector<u32> ids;
            // The swap empties the collection before posting. The batching lock is held until the
            // batch is posted, so a property that completes meanwhile is announced after it.
            ids.swap(m_batchedIds);
            m_outlet.PostPropertyNotify(kPropertyNotify_Added, ids);
        }
    }
    OVREL_TABLE_CATCH_STD
}

// Returns true while the table is not fully loaded, and lists the incomplete entries if ids is
// given. These include entries that have a descriptor but no matching state. True with an empty
// list is possible, when the table is empty or the list is pending.
bool PropertyTable::GetIdsWithoutDescriptor(std::vector<u32>* ids) const
{
    try {
        ScopedLock lock(m_tableLock);
        if (ids != nullptr)
            ids->clear();
        bool anyIncomplete = false;
        for (const Property& property : m_properties) {
            if (property.valueType != 0)
                continue;
            anyIncomplete = true;
            // Without an output list the first hit settles the answer.
            if (ids == nullptr)
                break;
            ids->push_back(property.id);
        }
        if (anyIncomplete || m_properties.empty())
            return true;
        return m_listPending;
    }
    OVREL_TABLE_CATCH_STD
}

// Setting the mark resets the event at once. Clearing it does not set the event; that is left to
// the next UpdateTableSignal, which UpdatePropertyList and CheckComplete run.
void PropertyTable::SetListPending(bool pending)
{
    ScopedLock lock(m_tableLock);
    m_listPending = pending;
    if (pending)
        m_allDescriptorsEvent.Reset();
}

bool PropertyTable::IsListPending() const
{
    ScopedLock lock(m_tableLock);
    return m_listPending;
}

// Empties the table without posting Removed notifications. The list-pending mark and the batching
// mode stay as they are.
void PropertyTable::ClearProperties()
{
    try {
        m_outlet.ClearQueuedRequests();
        {
            ScopedLock lock(m_tableLock);
            // The index holds positions in the list, so it is cleared before they become invalid.
            m_index.clear();
            m_properties.clear();
            m_allDescriptorsEvent.Reset();
        }
        // Taken after the table lock is released, so the two are not nested here. Dropping the ids
        // keeps a later end of batching from announcing properties that are gone.
        ScopedLock batching(m_batchingLock);
        m_batchedIds.clear();
    }
    OVREL_TABLE_CATCH_STD
}

// ---- Reads ----

bool PropertyTable::HasProperty(u32 id) const
{
    ScopedLock lock(m_tableLock);
    return FindComplete(id) != nullptr;
}

// None covers both an unknown id and an incomplete property.
EnumValueType PropertyTable::GetPropertyValueType(u32 id) const
{
    ScopedLock lock(m_tableLock);
    const Property* property = FindComplete(id);
    return property != nullptr ? static_cast<EnumValueType>(property->valueType) : kValueType_None;
}

// Copies under the lock, so the caller can use the result while updates go on. When the property
// is unknown or incomplete, out is left alone.
bool PropertyTable::GetProperty(u32 id, Property& out) const
{
    try {
        ScopedLock lock(m_tableLock);
        const Property* property = FindComplete(id);
        if (property == nullptr)
            return false;
        out = *property;
        return true;
    }
    OVREL_TABLE_CATCH_STD
}

bool PropertyTable::GetPropertyState(u32 id, PropertyState& out) const
{
    try {
        ScopedLock lock(m_tableLock);
        const Property* property = FindComplete(id);
        if (property == nullptr)
            return false;
        out = property->state;
        return true;
    }
    OVREL_TABLE_CATCH_STD
}

bool PropertyTable::GetPropertyDescriptor(u32 id, PropertyDescriptor& out) const
{
    try {
        ScopedLock lock(m_tableLock);
        const Property* property = FindComplete(id);
        if (property == nullptr)
            return false;
        out = property->descriptor;
        return true;
    }
    OVREL_TABLE_CATCH_STD
}

// Gives a snapshot in list order that later updates do not change.
std::list<Property> PropertyTable::GetProperties() const
{
    try {
        ScopedLock lock(m_tableLock);
        std::list<Property> copies;
        for (const Property& property : m_properties) {
            if (property.valueType != 0)
                copies.push_back(property);
        }
        return copies;
    }
    OVREL_TABLE_CATCH_STD
}

std::vector<u32> PropertyTable::GetPropertyIds() const
{
    try {
        ScopedLock lock(m_tableLock);
        std::vector<u32> ids;
        for (const Property& property : m_properties) {
            if (property.valueType != 0)
                ids.push_back(property.id);
        }
        return ids;
    }
    OVREL_TABLE_CATCH_STD
}

// Answers for incomplete entries too, so log lines can name a property before its state has
// arrived.
std::string PropertyTable::GetPropertyName(u32 id) const
{
    try {
        ScopedLock lock(m_tableLock);
        const auto entry = m_index.find(id);
        if (entry == m_index.end())
            return std::string();
        return entry->second.property->descriptor.name;
    }
    OVREL_TABLE_CATCH_STD
}

// ---- Change requests ----

bool PropertyTable::SetProperty(u32 id, const VyxValue& value)
{
    try {
        // An empty or invalid value is turned away with false before the table is looked at.
        if (value.GetType() == kValueType_None || value.IsInvalid())
            return false;
        // A fixed size of 0 leaves the length free. For a type with a fixed size of 4, a value of
        // 8 bytes throws.
        const u32 fixedSize = VyxValue::GetTypeSize(value.GetType());
        if (fixedSize != 0 && fixedSize != value.GetSize())
            Universal::ThrowError(
                Universal::ModuleError(Universal::kGeneralError_InvalidSize, L"Vyx device control set property."));

        // Held until the end, so a state reply cannot get through ApplyPropertyState between
        // queueing the set and raising the mark.
        ScopedLock lock(m_tableLock);
        const auto entry = m_index.find(id);
        if (entry == m_index.end() || entry->second.property->valueType == 0)
            return false;
        const Property& property = *entry->second.property;
        // A value of the wrong type throws, while an unknown, disabled or read-only property gives
        // false.
        if (property.valueType != value.GetType())
            Universal::ThrowError(
                Universal::ModuleError(Universal::kGeneralError_InvalidDataType, L"Vyx device control set property."));
        if ((property.state.flags & kPropertyState_Disabled) != 0) {
            Universal::LogWarning(L"Vyx ch2 Ignoring attempt to set disabled property (id=%u)", unsigned(id));
            return false;
        }
        if ((property.state.flags & kPropertyState_ReadOnly) != 0) {
            Universal::LogWarning(L"Vyx ch2 Ignoring attempt to set read-only property (id=%u)", unsigned(id));
            return false;
        }
        // The mark goes up only once the set is on its way: a set that was never queued must not make
        // the next unchanged state look like its answer. The state request that follows may still fail;
        // the set went out all the same, so the mark stays.
        if (!m_outlet.QueuePropertyRequest(PropertyRequest{kMessageType_SetPropValue, id, value}))
            return false;
        entry->second.setPending = true;
        // The stored state is not changed here; the state asked for brings the result and takes
        // the mark down.
        m_outlet.QueuePropertyRequest(PropertyRequest{kMessageType_GetPropState, id, VyxValue()});
        return true;
    }
    OVREL_TABLE_CATCH_STD
}

// kAllProperties names no single entry and skips the table check. The lock is released before
// queueing, so a property removed in between can still have its request sent.
bool PropertyTable::QueueWithCheck(EnumMessageType type, u32 id)
{
    try {
        if (id != kAllProperties) {
            ScopedLock lock(m_tableLock);
            if (FindComplete(id) == nullptr)
                return false;
        }
        // True only for a request that was really queued: a stopped agent sends nothing.
        return m_outlet.QueuePropertyRequest(PropertyRequest{type, id, VyxValue()});
    }
    OVREL_TABLE_CATCH_STD
}

// Unlike SetProperty, this raises no pending mark and asks for no state, so a state that comes
// back equal is not reported.
bool PropertyTable::RestorePropertyValue(u32 id)
{
    return QueueWithCheck(kMessageType_RestorePropValue, id);
}

// True means queued, not done; the table changes when a new state or descriptor is applied.
bool PropertyTable::RefreshProperty(u32 id)
{
    return QueueWithCheck(kMessageType_RefreshProp, id);
}

} // namespace DeviceControl
} // namespace Vyx
} // namespace Ovrel
