#pragma once
// ElementEnumerator: IEnumSTATSTG over the elements a storage held when it was asked;
// each name handed out is a copy in task memory that the caller frees.

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/ComObject.h"
#include "platform/com/Storage.h"

namespace compoundFile {

struct ElementRecord {
  std::u16string name;
  STATSTG stat;  // without its name
};

class ElementEnumerator : public ComObjectRoot, public IEnumSTATSTG {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<ElementEnumerator, IEnumSTATSTG>()}; }

  ElementEnumerator(std::shared_ptr<const std::vector<ElementRecord>> elements, size_t position);

  HRESULT Next(ULONG celt, STATSTG* rgelt, ULONG* pceltFetched) override;
  HRESULT Skip(ULONG celt) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumSTATSTG** ppenum) override;

 private:
  std::shared_ptr<const std::vector<ElementRecord>> elements_;
  std::mutex mutex_;  // guards position_
  size_t position_;
};

}  // namespace compoundFile
