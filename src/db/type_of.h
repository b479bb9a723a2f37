// The one declaration a record's header needs so that the description of the
// record can live in a single source file:
//
//   // record.h
//   template <> const db::TypeInfo& db::TypeOf<Record>();
//   // persistence.cpp
//   template <> struct db::Describe<Record> { ... };
//   template <> const db::TypeInfo& db::TypeOf<Record>() { return db::BuildTypeOf<Record>(); }
//
// Code that stores or reads the record then needs db/connection.h only, and
// code that uses the record without the store never sees db/describe.h.
#pragma once

namespace tarn::db {

struct TypeInfo;

// The description of T (db/describe.h).
template <typename T>
const TypeInfo& TypeOf();

}  // namespace tarn::db
