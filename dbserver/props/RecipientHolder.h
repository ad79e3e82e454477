#pragma once
// RecipientHolder: reader and writer of the recipient rows of one message version in the
// store database table recipient. A row is keyed by the message's object version and its
// row id (PR_ROWID); each of the other recipient properties has a column of its own,
// named "x%08x" after the property's tag. Properties without a column (named properties
// and every tag outside the recipient list) are dropped on write and not found on read,
// except PR_NULL, PR_ROW_TYPE, PR_OBJECT_TYPE and PR_INSTANCE_KEY, which are computed.
//
// A holder lives for one write or one row load on one thread, inside the caller's
// transaction. The property list, column catalogue and statement texts are process-wide
// and never change once built. RecipientHolderRows gives the holders to the message
// property objects (the recipient seam of RecipientRows.h).

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/ErrorReporter.h"
#include "common/ILogger.h"
#include "dbserver/props/RecipientRows.h"
#include "platform/mapi/MapiStructs.h"
#include "sqlclient/IStatement.h"

class DbTransaction;

// Which recipient row a computed PR_INSTANCE_KEY belongs to.
struct RecipientRowRef {
  ULONG rowId = 0;
  bool valid = false;
};

class RecipientHolder : public IRecipientRow {
 public:
  // One column value of a recipient row.
  class PropHolder {
   public:
    enum Kind : std::uint32_t { none = 0, integer = 1, floating = 2, text = 3, bytes = 4 };

    // Takes the value for the column: false when the property cannot be stored (a
    // multi-valued one, a column of type PT_NULL, PT_ERROR or PT_OBJECT, or a type
    // without a column form). A property type other than the column's (PT_STRING8 goes
    // into a PT_UNICODE column) raises E_INVALIDARG.
    bool setValue(const SPropValue& value, ULONG columnTag);
    // Binds the value at the 1-based position; a text longer than 255 UTF-16 units goes
    // as its first 255, or 254 when the 255th begins a surrogate pair.
    void bind(SqlClient::IStatement& statement, int position) const;
    // Reads the named column of the current row by kind; false when it is null or the
    // kind is none.
    bool loadFromRow(SqlClient::IStatement& statement, const std::string& column);
    // Fills a value of the requested tag's type in the allocation chain of the parent;
    // false when the kind does not fit the type.
    bool toPropValue(SPropValue& value, void* parent) const;

    ULONG getColumnTag() const noexcept { return columnTag_; }
    Kind getKind() const noexcept { return kind_; }
    std::int64_t getInteger() const noexcept { return integer_; }
    const std::u16string& getText() const noexcept { return text_; }

   private:
    ULONG columnTag_ = 0;
    Kind kind_ = none;
    std::string bytes_;
    std::u16string text_;
    std::int64_t integer_ = 0;
    double floating_ = 0;
  };

  explicit RecipientHolder(boost::shared_ptr<ILogger> logger);

  // ---- The process-wide catalogue
  // The 24 recipient properties, in column order.
  static const std::vector<ULONG>& recipientPropertyList();
  // The 22 column tags of the property list, in its order.
  static const std::vector<ULONG>& recipientColumnCatalogue();
  // The column of a property tag, 0 when it has none.
  static ULONG columnTagFor(ULONG tag);
  // "x%08x" of the column tag, lower-case hexadecimal.
  static std::string recipientColumnName(ULONG columnTag);
  static const std::string& recipientInsertSql();
  static const std::string& recipientUpdateSql();
  static const std::string& recipientSelectSql();
  // The delete of as many row ids as count.
  static std::string recipientDeleteSomeSql(std::size_t count);

  // ---- One row
  // Takes the recipient's values (E_INVALIDARG for a null row); true, with the low 32
  // bits of its PR_ROWID, when the row carries one. An e-mail address in apostrophes
  // loses them.
  bool fillRecipient(const SRow* row, ULONG& rowId) override;
  void setRowId(ULONG rowId);
  void setObjectVersion(std::int64_t objectVersion) override;
  // Inserts or updates (every column rewritten) the row; runs once more when the
  // engine refuses the text as malformed (VESK_E_BAD_UTF). Failures come back as their
  // HRESULT, logged and recorded.
  HRESULT saveToTable(bool insert, const ULONG* rowId, DbTransaction& transaction) override;
  HRESULT saveToTableInternal(bool insert, const ULONG* rowId, DbTransaction& transaction);

  // One value per requested tag into out; a value that cannot be produced is PT_ERROR
  // MAPI_E_NOT_FOUND and the answer MAPI_W_ERRORS_RETURNED. MAPI_E_NOT_FOUND "Recipient
  // doesn't exists" when there is no such row.
  HRESULT loadFromTable(ULONG rowId, std::int64_t objectVersion, const SPropTagArray& tags, SPropValue* out,
                        void* parent, DbTransaction& transaction);
  // One property of the statement's current row, read from the column of the alias
  // when given (the table reader's "s%u" and "agg_%u"), else from the tag's column.
  HRESULT loadPropFromStatement(const RecipientRowRef& row, SqlClient::IStatement& statement, const std::string& alias,
                                SPropValue& out, ULONG tag, void* parent);

  // ---- The rows of a version; failures are raised
  static void deleteAll(std::int64_t objectVersion, DbTransaction& transaction);
  // In statements of at most 1000 ids each; an empty list runs nothing.
  static void deleteRows(std::int64_t objectVersion, const std::vector<ULONG>& rowIds, DbTransaction& transaction);
  static bool anyRecipientExists(std::int64_t objectVersion, DbTransaction& transaction);

  // The values fillRecipient took, by column tag.
  const std::map<ULONG, PropHolder>& getValues() const noexcept { return values_; }
  ErrorReporter& getErrorReporter() noexcept { return errors_; }

  static constexpr std::size_t kDeleteChunk = 1000;

 private:
  // The value of a tag without a column; false when there is none.
  static bool getComputedProp(const RecipientRowRef& row, SPropValue& out, ULONG tag, void* parent);
  // One requested value from the current row; false when it cannot be produced.
  static bool loadOne(const RecipientRowRef& row, SqlClient::IStatement& statement, const std::string& column,
                      SPropValue& out, ULONG tag, void* parent);
  void unquoteEmailAddress();
  void bindColumns(SqlClient::IStatement& statement, int first, bool withRowId) const;

  std::map<ULONG, PropHolder> values_;
  std::int64_t objectVersion_ = 0;
  bool versionSet_ = false;
  boost::shared_ptr<ILogger> logger_;
  ErrorReporter errors_;
};

// The recipient seam of the message property objects over RecipientHolder.
class RecipientHolderRows final : public IRecipientRows {
 public:
  std::unique_ptr<IRecipientRow> makeRow(const boost::shared_ptr<ILogger>& logger) override;
  void deleteAll(std::int64_t objectVersion, DbTransaction& transaction) override;
  void deleteRows(std::int64_t objectVersion, const std::vector<ULONG>& rowIds, DbTransaction& transaction) override;
  bool anyRecipientExists(std::int64_t objectVersion, DbTransaction& transaction) override;
};
