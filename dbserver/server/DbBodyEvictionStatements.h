#pragma once
// The statement texts of the body-eviction service and the helpers that bind them.

#include <cstdint>

#include "common/Guid.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/SqlClientUtils.h"

namespace evictionStatements {

// The messages with their property joins.
inline constexpr const char* kFrom =
    "from object_visible_view o left join property_by_version_bare_view p_dl   on p_dl.object_version"
    " = o.object_version and p_dl.prop_id = ? and p_dl.prop_type = 64 and p_dl.mv_index = 0 left join"
    " property_by_version_bare_view p_lm   on p_lm.object_version = o.object_version and p_lm.prop_id"
    " = ? and p_lm.prop_type = 64 and p_lm.mv_index = 0 left join property_by_version_bare_view p_h  "
    " on p_h.object_version = o.object_version and p_h.prop_id = ? and p_h.prop_type = 3 and "
    "p_h.mv_index = 0 left join property_by_version_bare_view p_sn_m   on p_sn_m.object_version = "
    "o.object_version and p_sn_m.prop_id = ? and p_sn_m.prop_type = 11 and p_sn_m.mv_index = 0 left "
    "join property_by_version_bare_view p_sn_f   on p_sn_f.object_version = o.parent_version and "
    "p_sn_f.prop_id = ? and p_sn_f.prop_type = 11 and p_sn_f.mv_index = 0 left join "
    "property_by_version_bare_view p_cc   on p_cc.object_version = o.parent_version and p_cc.prop_id "
    "= ? and p_cc.prop_type = 31 and p_cc.mv_index = 0 left join property_by_version_bare_view p_body"
    "   on p_body.object_version = o.object_version and p_body.prop_id = ? and p_body.prop_type = 31 "
    "and p_body.mv_index = 0 left join property_by_version_bare_view p_html   on "
    "p_html.object_version = o.object_version and p_html.prop_id = ? and p_html.prop_type = 258 and "
    "p_html.mv_index = 0 left join property_by_version_bare_view p_rtf   on p_rtf.object_version = "
    "o.object_version and p_rtf.prop_id = ? and p_rtf.prop_type = 258 and p_rtf.mv_index = 0 left "
    "join property_by_version_bare_view p_mc   on p_mc.object_version = o.object_version and "
    "p_mc.prop_id = 26 and p_mc.prop_type = 31 and p_mc.mv_index = 0 ";

// The message flags and the folder.
inline constexpr const char* kFolder =
    "left join property_by_version_bare_view p_mf   on p_mf.object_version = o.object_version and "
    "p_mf.prop_id = ? and p_mf.prop_type = 3 and p_mf.mv_index = 0 left join object op on "
    "op.object_version = o.parent_version left join property_by_version_bare_view p_kn   on "
    "p_kn.object_version = o.parent_version and p_kn.prop_id = ? and p_kn.prop_type = 31 and "
    "p_kn.mv_index = 0 left join property_by_version_bare_view p_fc   on p_fc.object_version = "
    "o.parent_version and p_fc.prop_id = ? and p_fc.prop_type = 31 and p_fc.mv_index = 0 ";

// Messages with a body to evict, not sync-never, in mail or calendar folders, no reports.
inline constexpr const char* kWhere =
    "where o.object_type = 'me'   and ((p_h.number is null or p_h.number = 0)     or "
    "p_body.long_string is not null     or char_length(coalesce(p_body.string, '')) > ?)   and "
    "(p_sn_m.number is null or p_sn_m.number = 0)   and (p_sn_f.number is null or p_sn_f.number = 0) "
    "  and (p_cc.string in ('IPF.Note', 'IPF.Appointment') or p_cc.string is null)   and not "
    "(upper(coalesce(p_mc.string, '')) starting with 'REPORT.') ";

// Not unsent or submitted outside calendars, not in Drafts, Outbox or a server outbox.
inline constexpr const char* kPlace =
    "  and (bin_and(coalesce(p_mf.number, 0), cast(? as integer)) = 0 or coalesce(p_fc.string, '') = "
    "'IPF.Appointment')   and op.id is distinct from ?   and op.id is distinct from ?   and "
    "upper(coalesce(p_kn.string, '')) <> 'OUTBOX' ";

// No local changes waiting for upload.
inline constexpr const char* kClean =
    "  and coalesce(o.is_new, 'F') = 'F' and coalesce(o.has_moved, 0) = 0   and "
    "coalesce(o.props_changed, 0) = 0 and coalesce(o.nested_changed, 'F') = 'F' ";

// Most recently downloaded or modified first.
inline constexpr const char* kOrder =
    "order by   iif(coalesce(p_dl.number, 0) > coalesce(p_lm.number, 0), p_dl.number, "
    "coalesce(p_lm.number, 0)) desc";

// The bytes of the three bodies.
inline constexpr const char* kSizes =
    "  coalesce(octet_length(p_body.long_string), octet_length(p_body.string), 0) as body_size,   "
    "coalesce(octet_length(p_html.long_binary), 0) + coalesce(octet_length(p_html.binary), 0) as "
    "html_size,   coalesce(octet_length(p_rtf.long_binary), 0) + coalesce(octet_length(p_rtf.binary),"
    " 0) as rtf_size ";

// Headers-only report messages, newest version first.
inline constexpr const char* kReports =
    "select first ? o.id from object_visible_view o join property_by_version_bare_view p_h   on "
    "p_h.object_version = o.object_version and p_h.prop_id = ? and p_h.prop_type = 3 and p_h.mv_index"
    " = 0 join property_by_version_bare_view p_mc   on p_mc.object_version = o.object_version and "
    "p_mc.prop_id = 26 and p_mc.prop_type = 31 and p_mc.mv_index = 0 left join "
    "property_by_version_bare_view p_sn_m   on p_sn_m.object_version = o.object_version and "
    "p_sn_m.prop_id = ? and p_sn_m.prop_type = 11 and p_sn_m.mv_index = 0 left join "
    "property_by_version_bare_view p_sn_f   on p_sn_f.object_version = o.parent_version and "
    "p_sn_f.prop_id = ? and p_sn_f.prop_type = 11 and p_sn_f.mv_index = 0 left join "
    "property_by_version_bare_view p_cf   on p_cf.object_version = o.object_version and p_cf.prop_id "
    "= ? and p_cf.prop_type = 3 and p_cf.mv_index = 0 where o.object_type = 'me'   and "
    "coalesce(o.softdeleted, 'F') = 'F'   and p_h.number <> 0   and upper(p_mc.string) starting with "
    "'REPORT.'   and (p_sn_m.number is null or p_sn_m.number = 0)   and (p_sn_f.number is null or "
    "p_sn_f.number = 0)   and (p_cf.number is null or p_cf.number = 0) order by o.object_version desc";

// The store and folder values of an entry-id property.
inline constexpr const char* kEntryIdHolders =
    "select p.binary from property_by_version_bare_view p join object_visible_view o on "
    "o.object_version = p.object_version where p.prop_id = ? and p.prop_type = 258 and p.mv_index = 0"
    " and o.object_type in ('st', 'fo')   and p.binary is not null";

// A message held back by local changes.
inline constexpr const char* kChanged =
    "  and (o.is_new = 'T' or o.has_moved <> 0 or o.props_changed <> 0 or o.nested_changed = 'T') ";

// The value of the generator of object versions.
inline std::int64_t readGenerator(DbTransaction& transaction) {
  const auto statement = transaction.prepare("select gen_id(gen_object_version, 0) as generator from rdb$database");
  statement->Execute();
  std::int64_t generator = 0;
  if (statement->Fetch()) sqlClientUtils::getNotNull(statement, "generator", generator, VESK_E_DATABASE);
  return generator;
}

// Property ids go to the statements as signed 16-bit values.
inline std::int16_t propId(unsigned id) { return static_cast<std::int16_t>(id); }

// The most characters of a body text that a headers-only message may keep cached.
inline constexpr std::int32_t kPreviewLength = 128;
// Unsent (8) or submitted (4).
inline constexpr std::int32_t kUnsentFlags = 12;

// Binds the arguments of kFrom + kFolder + kWhere + kPlace from the position on.
inline std::uint32_t bindCandidateArguments(const SqlClient::IStatementPtr& statement, std::uint32_t position,
                                            const Guid& drafts, const Guid& outbox) {
  using sqlClientUtils::setParam;
  for (const unsigned id :
       {0xAF36u, 0x3008u, 0xAF0Fu, 0xAF0Du, 0xAF0Du, 0x3613u, 0x1000u, 0x1013u, 0x1009u, 0x0E07u, 0xAF0Cu, 0x3613u}) {
    position = setParam(statement, position, propId(id));
  }
  position = setParam(statement, position, kPreviewLength);
  position = setParam(statement, position, kUnsentFlags);
  position = setParam(statement, position, drafts);
  return setParam(statement, position, outbox);
}

}  // namespace evictionStatements
