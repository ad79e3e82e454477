#pragma once
// TypedGetters: the typed getters that a row and a statement both offer, by column name
// and by column number. Every Get(column, T&) of the interface goes to the class's
// template GetTyped(column, value), so each class writes its reading of a column once;
// the class's own forms (raw bytes, buffers, pointers) stay its own. A class that
// declares more Get overloads brings these in with a using-declaration.

#include <cstdint>
#include <string>

#include "sqlclient/Pointers.h"
#include "sqlclient/Values.h"

namespace sqlclient_internals {

template <class Interface, class Class>
class TypedGetters : public Interface {
 public:
  bool Get(const std::string& name, SqlClient::IArrayPtr& value) override { return self().GetTyped(name, value); }
  bool Get(const std::string& name, SqlClient::IBlobPtr& value) override { return self().GetTyped(name, value); }
  bool Get(const std::string& name, SqlClient::DBKey& value) override { return self().GetTyped(name, value); }
  bool Get(const std::string& name, SqlClient::Time& value) override { return self().GetTyped(name, value); }
  bool Get(const std::string& name, SqlClient::Date& value) override { return self().GetTyped(name, value); }
  bool Get(const std::string& name, SqlClient::Timestamp& value) override { return self().GetTyped(name, value); }
  bool Get(const std::string& name, double& value) override { return self().GetTyped(name, value); }
  bool Get(const std::string& name, float& value) override { return self().GetTyped(name, value); }
  bool Get(const std::string& name, std::int64_t& value) override { return self().GetTyped(name, value); }
  bool Get(const std::string& name, std::int32_t& value) override { return self().GetTyped(name, value); }
  bool Get(const std::string& name, std::int16_t& value) override { return self().GetTyped(name, value); }
  bool Get(const std::string& name, std::string& value) override { return self().GetTyped(name, value); }
  bool Get(const std::string& name, bool& value) override { return self().GetTyped(name, value); }

  bool Get(int column, SqlClient::IArrayPtr& value) override { return self().GetTyped(column, value); }
  bool Get(int column, SqlClient::IBlobPtr& value) override { return self().GetTyped(column, value); }
  bool Get(int column, SqlClient::DBKey& value) override { return self().GetTyped(column, value); }
  bool Get(int column, SqlClient::Time& value) override { return self().GetTyped(column, value); }
  bool Get(int column, SqlClient::Date& value) override { return self().GetTyped(column, value); }
  bool Get(int column, SqlClient::Timestamp& value) override { return self().GetTyped(column, value); }
  bool Get(int column, double& value) override { return self().GetTyped(column, value); }
  bool Get(int column, float& value) override { return self().GetTyped(column, value); }
  bool Get(int column, std::int64_t& value) override { return self().GetTyped(column, value); }
  bool Get(int column, std::int32_t& value) override { return self().GetTyped(column, value); }
  bool Get(int column, std::int16_t& value) override { return self().GetTyped(column, value); }
  bool Get(int column, std::string& value) override { return self().GetTyped(column, value); }
  bool Get(int column, bool& value) override { return self().GetTyped(column, value); }

  using Interface::Get;

 protected:
  TypedGetters() = default;
  ~TypedGetters() override = default;

 private:
  Class& self() noexcept { return static_cast<Class&>(*this); }
};

}  // namespace sqlclient_internals
