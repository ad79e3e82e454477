#pragma once
// The entry points of the CacheUdf module, the external functions that the store
// database declares. They follow the engine's calling conventions for external
// functions: arguments by reference (an SQL null arrives as the type's zero or
// empty value), by descriptor where declared so, blobs as blob descriptors, and
// results by value or written into the argument that the declaration returns.
// No entry point lets an exception escape into the engine.

#include <ibase.h>

extern "C" {

// BIN_XAND(INTEGER, INTEGER) RETURNS INTEGER BY VALUE: a with the bits of b cleared.
ISC_LONG CacheUdf_bin_xand(const ISC_LONG* a, const ISC_LONG* b);

// GETFILETIMENOW(BIGINT BY DESCRIPTOR) RETURNS PARAMETER 1: the current UTC time
// as a FILETIME number.
PARAMDSC* CacheUdf_getFileTimeNow(PARAMDSC* result);

// CREATE_GUID(CHAR(16) OCTETS) RETURNS PARAMETER 1: 16 bytes of a new random GUID.
ISC_UCHAR* CacheUdf_create_guid(ISC_UCHAR* guid);

// MBSTRLEN(CSTRING UTF8) RETURNS INTEGER BY VALUE: the length in UTF-16 code units.
ISC_LONG CacheUdf_mbstrlen(const char* text);

// BINSTRLEN(VARCHAR(255) OCTETS BY DESCRIPTOR) RETURNS INTEGER BY VALUE: the byte
// length, 0 for null.
ISC_LONG CacheUdf_binstrlen(const PARAMDSC* value);

// BLOBLEN(BLOB) RETURNS INTEGER BY VALUE: the byte length, 0 for null.
ISC_LONG CacheUdf_bloblen(const blobcallback* blob);

// SUBJECT_GET_PREFIX(CSTRING(1020) UTF8, VARCHAR(1020) UTF8) RETURNS PARAMETER 2.
PARAMVARY* CacheUdf_subject_get_prefix(const char* subject, PARAMVARY* prefix);

// STRING_MATCHES(CSTRING text NULL, CSTRING encoded pattern NULL) RETURNS INTEGER
// BY VALUE: 1 on a match, else 0; a null text or pattern (a null pointer) never
// matches.
ISC_LONG CacheUdf_string_matches(const char* text, const char* pattern);

// BLOB_MATCHES(BLOB, CSTRING encoded pattern NULL) RETURNS INTEGER BY VALUE: the
// match on the blob's first 8 MiB; a null blob never matches.
ISC_LONG CacheUdf_blob_matches(const blobcallback* blob, const char* pattern);

// PROPERTY_MATCHES(CSTRING short value NULL, BLOB long value, CSTRING encoded
// pattern NULL) RETURNS INTEGER BY VALUE: matches the long value when there is
// one, else the short value.
ISC_LONG CacheUdf_property_matches(const char* text, const blobcallback* blob, const char* pattern);

// CHANGES_COMBINE(INTEGER, INTEGER, CHAR(1), CHAR(1)) RETURNS BIGINT BY VALUE.
ISC_INT64 CacheUdf_changes_combine(const ISC_LONG* propsChanged, const ISC_LONG* hasMoved, const char* isNew,
                                   const char* nestedChanged);

// CREATE_XID_KEY(BIGINT, CSTRING(16) OCTETS, VARCHAR(22) OCTETS) RETURNS PARAMETER 3.
PARAMVARY* CacheUdf_create_xid_key(const ISC_INT64* number, const ISC_UCHAR* guid, PARAMVARY* key);

// LOWER_PART(BIGINT) RETURNS INTEGER BY VALUE.
ISC_LONG CacheUdf_lower_part(const ISC_INT64* value);

// ORDER_TO_INITIAL_VERSION(BIGINT) RETURNS BIGINT BY VALUE.
ISC_INT64 CacheUdf_order_to_version(const ISC_INT64* order);

// NUMBER_AS_BIN_STRING(BIGINT, SMALLINT, VARCHAR(8) OCTETS) RETURNS PARAMETER 3.
PARAMVARY* CacheUdf_number_as_b_string(const ISC_INT64* number, const short* length, PARAMVARY* bytes);

}  // extern "C"
