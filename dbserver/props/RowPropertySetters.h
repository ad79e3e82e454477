#pragma once
// Properties of table rows and objects that are neither stored nor computed from the
// database: each has one stateless setter that writes the value straight into the
// caller's SPropValue from the description of the object or row.
//
//   PR_INSTANCE_KEY     the 18-byte leaf instance key ("L", object GUID, low byte of
//                       the instance index)
//   PR_DEPTH            the depth of the description, plus 1 for a folder
//   PR_ROW_TYPE         TBL_LEAF_ROW
//   PR_TEST_LINE_SPEED  256 zero bytes
//   PR_NULL             the 16-bit value 0
//
// A requested tag whose type is neither PT_UNSPECIFIED nor the setter's own is answered
// with PT_ERROR / MAPI_E_NOT_FOUND under the requested id and the result false.

#include "dbserver/db/ObjectReadInfo.h"
#include "dbserver/props/PropIdOrder.h"
#include "platform/mapi/MapiStructs.h"

class SpecialPropertySetter {
 public:
  virtual ULONG getTag() const noexcept = 0;
  // Allocations go into the chain of parent; their failures raise.
  virtual bool setValue(ULONG requestedTag, const ObjectReadInfo& object, SPropValue& out, void* parent) const;

  // Registers every setter under its own tag; an id already present keeps its entry.
  static void fillSetterMap(PropIdMap<const SpecialPropertySetter*>& setters);

 protected:
  SpecialPropertySetter() = default;
  ~SpecialPropertySetter() = default;
  virtual void writeValue(const ObjectReadInfo& object, SPropValue& out, void* parent) const = 0;
  static void writeNotFound(ULONG requestedTag, SPropValue& out) noexcept;
};

class PropInstanceKeySetter final : public SpecialPropertySetter {
 public:
  static const PropInstanceKeySetter instance;
  ULONG getTag() const noexcept override;

 private:
  void writeValue(const ObjectReadInfo& object, SPropValue& out, void* parent) const override;
};

class PropDepthSetter final : public SpecialPropertySetter {
 public:
  static const PropDepthSetter instance;
  ULONG getTag() const noexcept override;

 private:
  void writeValue(const ObjectReadInfo& object, SPropValue& out, void* parent) const override;
};

class PropRowTypeSetter final : public SpecialPropertySetter {
 public:
  static const PropRowTypeSetter instance;
  ULONG getTag() const noexcept override;

 private:
  void writeValue(const ObjectReadInfo& object, SPropValue& out, void* parent) const override;
};

class PropTestLineSpeedSetter final : public SpecialPropertySetter {
 public:
  static constexpr ULONG kBufferSize = 256;
  static const PropTestLineSpeedSetter instance;
  ULONG getTag() const noexcept override;

 private:
  void writeValue(const ObjectReadInfo& object, SPropValue& out, void* parent) const override;
};

class PropNullSetter final : public SpecialPropertySetter {
 public:
  static const PropNullSetter instance;
  ULONG getTag() const noexcept override;

 private:
  void writeValue(const ObjectReadInfo& object, SPropValue& out, void* parent) const override;
};

// Stands in for a special tag without a setter: always the not-found answer.
class FakeSpecialPropertySetter final : public SpecialPropertySetter {
 public:
  static const FakeSpecialPropertySetter instance;
  ULONG getTag() const noexcept override;
  bool setValue(ULONG requestedTag, const ObjectReadInfo& object, SPropValue& out, void* parent) const override;

 private:
  void writeValue(const ObjectReadInfo& object, SPropValue& out, void* parent) const override;
};
