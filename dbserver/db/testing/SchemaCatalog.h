/*
 * Reads the schema through the SqlSession it is given and turns system table rows into lines of
 * text that can be compared as they stand. The public methods are independent: they may be called
 * in any order, keep no results, and query again on each call within the session's current
 * transaction. Rows arrive wholly as text, so flags and type codes are compared as strings such as
 * "1", and a null is the string "<null>". The private helpers spell types, list index columns and
 * even out white space, so that the same construct reads alike wherever it occurs. Line order
 * comes from the queries, except where lines are sorted or gathered in a map.
 */
#pragma once
// Test support: the user-defined objects of a database, read from the engine's
// system tables and written one per line in a fixed form, so that tests compare a
// database with lists written from the schema's description.

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "dbserver/db/testing/SchemaDatabases.h"

namespace vesk::testing {

// Holds nothing but a reference to the session, which must outlive this object. Changes made
// through the same session show up in the next call.
class SchemaCatalog {
 public:
  explicit SchemaCatalog(SqlSession& session) : session_(session) {}

  // "NAME table" or "NAME view".
  std::vector<std::string> relations() {
    // A null system flag counts as zero, so objects that carry no flag are still taken as user
    // objects. The same test recurs in the other queries.
    return column(
        "select trim(rdb$relation_name) || iif(rdb$view_blr is null, ' table', ' view') from rdb$relations "
        "where coalesce(rdb$system_flag, 0) = 0 order by 1");
  }

  // "TABLE.COLUMN TYPE[ not null][ default ...]" in declaration order; TYPE is the
  // domain, or the SQL type for a column declared without one.
  std::vector<std::string> tableColumns() {
    std::vector<std::string> lines;
    // A column declared without a domain still has a row in rdb$fields, which the engine makes for
    // it, so the inner join drops no column. The order by position is part of the result: moving a
    // column changes the list.
    for (const auto& row :
         session_.rows("select trim(rf.rdb$relation_name), trim(rf.rdb$field_name), trim(f.rdb$field_name), "
                       "cast(f.rdb$field_type as varchar(10)), "
                       "iif(coalesce(rf.rdb$null_flag, 0) = 1 or coalesce(f.rdb$null_flag, 0) = 1, 'nn', ''), "
                       "cast(rf.rdb$default_source as varchar(200)) "
                       "from rdb$relation_fields rf join rdb$fields f on f.rdb$field_name = rf.rdb$field_source "
                       "join rdb$relations r on r.rdb$relation_name = rf.rdb$relation_name "
                       "where coalesce(r.rdb$system_flag, 0) = 0 and r.rdb$view_blr is null "
                       "order by rf.rdb$relation_name, rf.rdb$field_position")) {
      // Names starting with RDB$ belong to the domains the engine generates. Their numbers say
      // nothing about the schema, so the type code is spelled instead: code 8 under such a domain
      // gives "INTEGER", while a user domain is shown by its own name.
      std::string line = row[0] + "." + row[1] + " " + (row[2].starts_with("RDB$") ? sqlType(row[3]) : row[2]);
      // The flag is set by the column or by its domain, so a column over a not null domain is
      // marked even when its own declaration does not say so.
      if (row[4] == "nn") line += " not null";
      // The stored source already begins with the keyword, so none is added here. Only the
      // column's own default is read; one inherited from the domain does not appear.
      if (row[5] != "<null>") line += " " + normalized(row[5]);
      lines.push_back(line);
    }
    return lines;
  }

  // "VIEW: COLUMN, COLUMN, ..." in column order.
  std::vector<std::string> viewColumns() {
    // The query returns a row per column, while the result needs a line per view, so the lines
    // grow in a map keyed by view name.
    std::map<std::string, std::string> views;
    for (const auto& row :
         session_.rows("select trim(rf.rdb$relation_name), trim(rf.rdb$field_name) from rdb$relation_fields rf "
                       "join rdb$relations r on r.rdb$relation_name = rf.rdb$relation_name "
                       "where coalesce(r.rdb$system_flag, 0) = 0 and r.rdb$view_blr is not null "
                       "order by rf.rdb$relation_name, rf.rdb$field_position")) {
      std::string& line = views[row[0]];
      // An empty line means the view's first column, which also writes the name. Columns A and B
      // of view V give "V: A" and then "V: A, B".
      line += (line.empty() ? row[0] + ": " : ", ") + row[1];
    }
    return values(views);
  }

  // "NAME ON TABLE (SEGMENTS)[ descending][ unique]" of the indices that no
  // constraint owns.
  std::vector<std::string> indices() {
    std::vector<std::string> lines;
    // Indices behind primary, unique and foreign keys are left out here because constraints()
    // shows their columns.
    for (const auto& row : session_.rows(
             "select trim(i.rdb$index_name), trim(i.rdb$relation_name), coalesce(i.rdb$index_type, 0), "
             "coalesce(i.rdb$unique_flag, 0) from rdb$indices i where coalesce(i.rdb$system_flag, 0) = 0 "
             "and not exists (select 1 from rdb$relation_constraints c where c.rdb$index_name = i.rdb$index_name) "
             "order by 1")) {
      // segments() runs a query of its own inside this loop. That works because rows() has fetched
      // the whole outer result before the loop starts.
      lines.push_back(row[0] + " ON " + row[1] + " (" + segments(row[0]) + ")" + (row[2] == "1" ? " descending" : "") +
                      (row[3] == "1" ? " unique" : ""));
    }
    return lines;
  }

  // "NAME TYPE TABLE ..." of every constraint but the not-null ones: keys with
  // their columns, foreign keys with their target and rules, checks with their
  // condition. Engine-generated names (INTEG_n) of keys show as "-".
  std::vector<std::string> constraints() {
    std::vector<std::string> lines;
    // The subselects give null where they do not apply, and the code below reads them only for the
    // matching constraint type. A check is kept by more than one trigger with the same source, so
    // "first 1" is needed to keep that subselect to a single row.
    for (const auto& row : session_.rows(
             "select trim(c.rdb$constraint_name), trim(c.rdb$constraint_type), trim(c.rdb$relation_name), "
             "trim(c.rdb$index_name), "
             "(select trim(t.rdb$relation_name) from rdb$ref_constraints rc join rdb$relation_constraints t "
             "  on t.rdb$constraint_name = rc.rdb$const_name_uq where rc.rdb$constraint_name = c.rdb$constraint_name), "
             "(select trim(rc.rdb$update_rule) || '/' || trim(rc.rdb$delete_rule) from rdb$ref_constraints rc "
             "  where rc.rdb$constraint_name = c.rdb$constraint_name), "
             "(select first 1 cast(t.rdb$trigger_source as varchar(1000)) from rdb$check_constraints cc "
             "  join rdb$triggers t on t.rdb$trigger_name = cc.rdb$trigger_name "
             "  where cc.rdb$constraint_name = c.rdb$constraint_name) "
             "from rdb$relation_constraints c join rdb$relations r on r.rdb$relation_name = c.rdb$relation_name "
             "where coalesce(r.rdb$system_flag, 0) = 0 and c.rdb$constraint_type <> 'NOT NULL' order by 1")) {
      const std::string& type = row[1];
      std::string name = row[0];
      // The number in such a name depends on the order in which constraints were created, so two
      // databases with equal schemas could differ in it.
      if (type != "CHECK" && name.starts_with("INTEG_")) name = "-";
      std::string line = name + " " + type + " " + row[2];
      if (type == "CHECK") {
        line += " " + normalized(row[6]);
      } else {
        // Keys have no column list in rdb$relation_constraints; their columns are those of the
        // index that enforces them.
        line += " (" + segments(row[3]) + ")";
      }
      // The update rule comes before the delete rule, so "RESTRICT/CASCADE" restricts updates and
      // cascades deletes.
      if (type == "FOREIGN KEY") line += " references " + row[4] + " " + row[5];
      lines.push_back(line);
    }
    // The query sorted by the real names. Once some of them have become "-", that order would
    // still depend on the generated numbers, so the finished lines are sorted again.
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // "NAME TABLE EVENT position N" of the active user triggers.
  std::vector<std::string> triggers() {
    std::vector<std::string> lines;
    for (const auto& row :
         session_.rows("select trim(rdb$trigger_name), trim(rdb$relation_name), cast(rdb$trigger_type as varchar(10)), "
                       "cast(rdb$trigger_sequence as varchar(10)), coalesce(rdb$trigger_inactive, 0) "
                       "from rdb$triggers where coalesce(rdb$system_flag, 0) = 0 order by 1")) {
      static const std::map<std::string, std::string> events = {
          {"1", "before insert"}, {"3", "before update"}, {"5", "before delete"}, {"17", "before insert or update"}};
      // A code that is not in the map is kept as a number, so type 2 reads "type 2" and the
      // trigger still appears in the list.
      const auto event = events.find(row[2]);
      // Inactive triggers are listed too and carry " inactive" at the end.
      lines.push_back(row[0] + " " + row[1] + " " + (event == events.end() ? "type " + row[2] : event->second) +
                      " position " + row[3] + (row[4] == "0" ? "" : " inactive"));
    }
    return lines;
  }

  // "NAME = current value".
  std::vector<std::string> generators() {
    std::vector<std::string> lines;
    for (const std::string& name :
         column("select trim(rdb$generator_name) from rdb$generators where coalesce(rdb$system_flag, 0) = 0 "
                "order by 1")) {
      // A step of 0 reads the generator without advancing it. The name goes into the statement
      // unquoted, so it must be a regular identifier, and a separate select is needed for each
      // generator.
      lines.push_back(name + " = " +
                      session_.value("select cast(gen_id(" + name + ", 0) as varchar(20)) from rdb$database"));
    }
    return lines;
  }

  // "NAME: message".
  std::vector<std::string> exceptions() {
    // Concatenating with a null gives null, so an exception stored without a message would come
    // out as "<null>" instead of its name.
    return column(
        "select trim(rdb$exception_name) || ': ' || rdb$message from rdb$exceptions "
        "where coalesce(rdb$system_flag, 0) = 0 order by 1");
  }

  // "ROLE granted to USER" of the user roles.
  std::vector<std::string> roleGrants() {
    // Privilege 'M' marks membership in a role. The left join keeps a role granted to nobody,
    // which then shows as its bare name, and a role granted to several users gives a line for
    // each.
    return column(
        "select trim(r.rdb$role_name) || coalesce(' granted to ' || trim(p.rdb$user), '') from rdb$roles r "
        "left join rdb$user_privileges p on p.rdb$relation_name = r.rdb$role_name and p.rdb$privilege = 'M' "
        "where coalesce(r.rdb$system_flag, 0) = 0 order by 1");
  }

  // "NAME(ARGUMENTS) RESULT entry ENTRY in MODULE": each argument as its type
  // (lengths in characters; a restore keeps only their bytes) and passing (by
  // reference, by descriptor, by blob descriptor, null allowed); the result by
  // value or as the argument it returns.
  std::vector<std::string> functions() {
    std::vector<std::string> lines;
    for (const auto& row : session_.rows(
             "select trim(rdb$function_name), trim(rdb$entrypoint), trim(rdb$module_name), "
             "cast(rdb$return_argument as varchar(10)) from rdb$functions where coalesce(rdb$system_flag, 0) = 0 "
             "order by 1")) {
      std::string arguments;
      std::string result;
      // Where no character length is stored, it is worked out from the bytes: 12 bytes in a set of
      // 3 bytes per character give 4. Without a character set the divisor is 1.
      for (const auto& argument :
           session_.rows("select cast(a.rdb$argument_position as varchar(10)), cast(a.rdb$mechanism as varchar(10)), "
                         "cast(a.rdb$field_type as varchar(10)), cast(coalesce(a.rdb$character_length, "
                         "a.rdb$field_length / coalesce(cs.rdb$bytes_per_character, 1)) as varchar(10)), "
                         "coalesce(trim(cs.rdb$character_set_name), '') from rdb$function_arguments a "
                         "left join rdb$character_sets cs on cs.rdb$character_set_id = a.rdb$character_set_id "
                         "where a.rdb$function_name = '" +
                         row[0] + "' order by a.rdb$argument_position")) {
        static const std::map<std::string, std::string> passing = {
            {"0", " by value"}, {"1", ""}, {"2", " by descriptor"}, {"3", ""}, {"5", " null"}};
        std::string type = argumentType(argument[2], argument[3], argument[4]);
        const auto how = passing.find(argument[1]);
        // Passing by reference and by blob descriptor add no words, while a code outside the map
        // stays visible, so -1 reads " mechanism -1".
        type += how == passing.end() ? " mechanism " + argument[1] : how->second;
        // Position 0 describes the return value and is kept out of the argument list.
        if (argument[0] == "0") {
          result = type;
        } else {
          arguments += (arguments.empty() ? "" : ", ") + type;
        }
      }
      // A return argument other than 0 names the parameter handed back, and this replaces whatever
      // position 0 gave: 2 reads "returns parameter 2".
      if (row[3] != "0") result = "parameter " + row[3];
      lines.push_back(row[0] + "(" + arguments + ") returns " + result + " entry " + row[1] + " in " + row[2]);
    }
    return lines;
  }

  // "NAME TYPE[ not null][ check ...]" of the user domains.
  std::vector<std::string> domains() {
    std::vector<std::string> lines;
    // kTypeColumns relies on the aliases f, cs and co, so a query using it must define all three.
    // It fills row[1] to row[7] here, which puts the null flag at row[8] and the check source at
    // row[9]; adding a type column shifts both.
    for (const auto& row : session_.rows(
             "select trim(f.rdb$field_name), " + kTypeColumns +
             ", coalesce(f.rdb$null_flag, 0), cast(f.rdb$validation_source as varchar(300)) from rdb$fields f "
             "left join rdb$character_sets cs on cs.rdb$character_set_id = f.rdb$character_set_id "
             "left join rdb$collations co on co.rdb$character_set_id = f.rdb$character_set_id "
             "  and co.rdb$collation_id = f.rdb$collation_id "
             "where coalesce(f.rdb$system_flag, 0) = 0 and f.rdb$field_name not starting with 'RDB$' order by 1")) {
      std::string line = row[0] + " " + typeOf(row, 1);
      if (row[8] == "1") line += " not null";
      if (row[9] != "<null>") line += " " + normalized(row[9]);
      lines.push_back(line);
    }
    return lines;
  }

  // "NAME FOR CHARSET FROM BASE[ pad space][ case insensitive][ accent insensitive]"
  // of the user collations.
  std::vector<std::string> collations() {
    std::vector<std::string> lines;
    for (const auto& row : session_.rows(
             "select trim(co.rdb$collation_name), trim(cs.rdb$character_set_name), "
             "coalesce(trim(co.rdb$base_collation_name), ''), cast(coalesce(co.rdb$collation_attributes, 0) as "
             "varchar(10)) from rdb$collations co join rdb$character_sets cs "
             "on cs.rdb$character_set_id = co.rdb$character_set_id "
             "where coalesce(co.rdb$system_flag, 0) = 0 order by 1")) {
      // The attributes are bit flags that combine: 5 is 1 + 4 and gives " pad space accent
      // insensitive".
      const int attributes = std::stoi(row[3]);
      lines.push_back(row[0] + " FOR " + row[1] + " FROM " + row[2] + ((attributes & 1) ? " pad space" : "") +
                      ((attributes & 2) ? " case insensitive" : "") + ((attributes & 4) ? " accent insensitive" : ""));
    }
    return lines;
  }

  // "NAME(INPUTS) returns (OUTPUTS)" with each parameter as "NAME TYPE".
  std::vector<std::string> procedures() {
    std::vector<std::string> lines;
    for (const std::string& name :
         column("select trim(rdb$procedure_name) from rdb$procedures where coalesce(rdb$system_flag, 0) = 0 "
                "order by 1")) {
      // Inputs are gathered at index 0 and outputs at index 1. A procedure without parameters
      // leaves both empty and reads "NAME() returns ()".
      std::string parameters[2];
      for (const auto& row : session_.rows(
               "select trim(p.rdb$parameter_name), cast(p.rdb$parameter_type as varchar(2)), " + kTypeColumns +
               " from rdb$procedure_parameters p join rdb$fields f on f.rdb$field_name = p.rdb$field_source "
               "left join rdb$character_sets cs on cs.rdb$character_set_id = f.rdb$character_set_id "
               "left join rdb$collations co on co.rdb$character_set_id = f.rdb$character_set_id "
               "  and co.rdb$collation_id = f.rdb$collation_id "
               "where p.rdb$procedure_name = '" +
               name + "' order by p.rdb$parameter_type, p.rdb$parameter_number")) {
        std::string& list = parameters[row[1] == "0" ? 0 : 1];
        // The name and direction take the first two columns, so the type columns start at 2.
        // Parameters come in declaration order within each direction.
        list += (list.empty() ? "" : ", ") + row[0] + " " + typeOf(row, 2);
      }
      lines.push_back(name + "(" + parameters[0] + ") returns (" + parameters[1] + ")");
    }
    return lines;
  }

 private:
  // Type, subtype, character length, segment length, character set, collation
  // and whether the collation is the set's default, as text columns.
  inline static const std::string kTypeColumns =
      "cast(f.rdb$field_type as varchar(10)), cast(coalesce(f.rdb$field_sub_type, 0) as varchar(10)), "
      "cast(coalesce(f.rdb$character_length, f.rdb$field_length) as varchar(10)), "
      "cast(coalesce(f.rdb$segment_length, 0) as varchar(10)), coalesce(trim(cs.rdb$character_set_name), ''), "
      "coalesce(trim(co.rdb$collation_name), ''), coalesce(f.rdb$collation_id, 0)";

  // Spells types that need no length. A code missing from the map comes back as "type N", so an
  // unexpected type shows up in a comparison instead of failing here.
  static std::string sqlType(const std::string& type) {
    static const std::map<std::string, std::string> names = {
        {"7", "SMALLINT"}, {"8", "INTEGER"}, {"16", "BIGINT"}, {"27", "DOUBLE PRECISION"}, {"35", "TIMESTAMP"}};
    const auto name = names.find(type);
    return name == names.end() ? "type " + type : name->second;
  }

  // The queries turn a missing character set into an empty string, which adds no clause.
  static std::string withCharSet(const std::string& type, const std::string& charSet) {
    return charSet.empty() ? type : type + " CHARACTER SET " + charSet;
  }

  // Handles the types that carry a length or are blobs, and leaves the others to sqlType(). Length
  // 40 with type 37 and set UTF8 gives "VARCHAR(40) CHARACTER SET UTF8".
  static std::string argumentType(const std::string& type, const std::string& length, const std::string& charSet) {
    if (type == "14") return withCharSet("CHAR(" + length + ")", charSet);
    if (type == "37") return withCharSet("VARCHAR(" + length + ")", charSet);
    if (type == "40") return withCharSet("CSTRING(" + length + ")", charSet);
    if (type == "261") return "BLOB";
    return sqlType(type);
  }

  // The type written from the seven type columns starting at `first`.
  static std::string typeOf(const std::vector<std::string>& row, std::size_t first) {
    const std::string& type = row[first];
    const std::string& subType = row[first + 1];
    const std::string& length = row[first + 2];
    const std::string& segment = row[first + 3];
    const std::string& charSet = row[first + 4];
    std::string text;
    if (type == "14" || type == "37") {
      text = withCharSet((type == "14" ? "CHAR(" : "VARCHAR(") + length + ")", charSet);
    } else if (type == "261") {
      // Sub type 1 is text, the only blob kind whose character set is written.
      text = withCharSet("BLOB SUB_TYPE " + subType + " SEGMENT SIZE " + segment, subType == "1" ? charSet : "");
    } else {
      // Returns early because the remaining types have no collation to add.
      return sqlType(type);
    }
    // Collation 0 is the default of its character set, so only a differing one is spelled out.
    if (row[first + 6] != "0") text += " COLLATE " + row[first + 5];
    return text;
  }

  // Lists an index's columns in key order, which matters because (A, B) and (B, A) are different
  // indices.
  std::string segments(const std::string& index) {
    std::string list;
    for (const std::string& field :
         column("select trim(rdb$field_name) from rdb$index_segments where rdb$index_name = '" + index +
                "' order by rdb$field_position")) {
      list += (list.empty() ? "" : ", ") + field;
    }
    return list;
  }

  // The text with every run of white space made one blank.
  static std::string normalized(const std::string& text) {
    // Makes sources comparable however they were laid out in the script: "check  (VALUE" followed
    // by a line break and "> 0) " becomes "check (VALUE > 0)". Blanks inside quoted literals are
    // collapsed as well.
    std::string result;
    for (const char c : text) {
      // Bytes of non-ASCII text can be negative as plain char, and std::isspace is undefined for
      // such values, hence the cast.
      if (std::isspace(static_cast<unsigned char>(c))) {
        // Nothing is added while the result is empty, which drops leading white space.
        if (!result.empty() && result.back() != ' ') result += ' ';
      } else {
        result += c;
      }
    }
    while (!result.empty() && result.back() == ' ') result.pop_back();
    return result;
  }

  // Keeps the first column of each row and ignores any others. A null arrives as the text
  // "<null>", not as an empty string.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> values;
    for (const auto& row : session_.rows(sql)) values.push_back(row.front());
    return values;
  }

  // The map iterates in key order, so the lines come out sorted by name.
  static std::vector<std::string> values(const std::map<std::string, std::string>& map) {
    std::vector<std::string> result;
    for (const auto& [key, value] : map) result.push_back(value);
    return result;
  }

  SqlSession& session_;
};

}  // namespace vesk::testing
