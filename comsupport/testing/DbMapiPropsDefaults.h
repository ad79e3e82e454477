/*
 * Each method fails without touching its arguments, so out pointers keep whatever the caller put
 * there and a test has to check the result before using them.
 */
#pragma once
// A base for test doubles of IDbMapiProps: every operation but IUnknown's answers
// E_NOTIMPL, so a double overrides only what its test uses.

#include "comsupport/IDbMapiProps.h"
#include "platform/hresults.h"

namespace vesk::testing {

// Stays abstract, since the three IUnknown methods are left to the derived class; FakeDbMapiProps,
// for one, supplies them with a simple counter and overrides getProps.
class DbMapiPropsDefaults : public IDbMapiProps {
 public:
  HRESULT getConnection(IAppConnection**) override { return E_NOTIMPL; }
  HRESULT getLastError(HRESULT, _DbError**) override { return E_NOTIMPL; }
  HRESULT getType(_ObjectType*) override { return E_NOTIMPL; }
  HRESULT getId(GUID*) override { return E_NOTIMPL; }
  HRESULT getParentId(GUID*) override { return E_NOTIMPL; }
  HRESULT getStoreId(GUID*) override { return E_NOTIMPL; }
  // The answer is a failure, neither S_OK nor S_FALSE, so a double whose user asks this question
  // has to override it.
  HRESULT isReadOnly() override { return E_NOTIMPL; }
  HRESULT getPropList(SPropTagArray**) override { return E_NOTIMPL; }
  HRESULT getProps(SPropTagArray*, _SPropValueArray**) override { return E_NOTIMPL; }
  HRESULT setProps(_SPropValueArray*, SPropProblemArray**) override { return E_NOTIMPL; }
  HRESULT setStreamProp(ULONG, IStream*) override { return E_NOTIMPL; }
  HRESULT openProperty(ULONG, const GUID&, ULONG, int, int, IUnknown**) override { return E_NOTIMPL; }
  HRESULT deleteProps(SPropTagArray*, SPropProblemArray**) override { return E_NOTIMPL; }
  HRESULT getChangedPropList(SPropTagArray**, SPropTagArray**) override { return E_NOTIMPL; }
  HRESULT clearChangedPropList(long, long, int) override { return E_NOTIMPL; }
  HRESULT saveChanges(ULONG) override { return E_NOTIMPL; }
};

}  // namespace vesk::testing
