// The six enum classes of the schema module and their cached members.
#pragma once

#include <cstdint>

#include "jobs/job_records.h"
#include "python/class_layer.h"

namespace morvane::py {

enum class EnumId : int { RefType, TableKind, JobKind, JobState, JobLogLevel, JobLogStream };

extern ClassDef kRefTypeDef;
extern ClassDef kTableKindDef;
extern ClassDef kJobKindDef;
extern ClassDef kJobStateDef;
extern ClassDef kJobLogLevelDef;
extern ClassDef kJobLogStreamDef;

// The cached member of an enum for a member number (new reference).
Result<Object> enum_member(EnumId id, uint8_t number);

// The cached Python members of the core's job enums (new references).
inline Result<Object> to_python(jobs::JobState v) { return enum_member(EnumId::JobState, static_cast<uint8_t>(v)); }
inline Result<Object> to_python(jobs::JobKind v) { return enum_member(EnumId::JobKind, static_cast<uint8_t>(v)); }
inline Result<Object> to_python(jobs::JobLogLevel v) {
  return enum_member(EnumId::JobLogLevel, static_cast<uint8_t>(v));
}
inline Result<Object> to_python(jobs::JobLogStream v) {
  return enum_member(EnumId::JobLogStream, static_cast<uint8_t>(v));
}

// The member number of an instance of the enum class, or nullopt for other objects.
Result<uint8_t> enum_number(PyObject* obj, EnumId id);

}  // namespace morvane::py
