/* roles: CLIENT SYNCHRONIZATOR
   The background services' procedures: the clean-up of what was taken out of
   view, the windows of the folder clean-up and of the failed-conversion scan,
   the index statistics, and the aging of attachments and bodies. */

set term ^ ;

/* The services' windows need the INFO row; without it the folder clean-up
   fails. */
execute block
as
declare refused integer;
begin
  refused = 0;
  begin
    execute procedure CLEANUP_FOLDERS;
    when exception EX_UNEXPECTED do refused = 1;
  end
  execute procedure CHECK_NUMBER('no INFO row', refused, 1);
  insert into INFO (FAILED_CONV_ORB_VERSION, FAILED_CONV_BOUNDARY) values ('1.0', 0);
end^

/* A clean-up pass as the service runs it removes every row listed as taken
   out of view, children first, with the bytes each held. */
execute block
as
declare v bigint;
declare shadow bigint;
declare a bigint;
declare n bigint;
declare id char(16) character set octets;
declare flag char(1);
declare c integer;
declare u integer;
declare s integer;
declare listed char(16) character set octets;
declare deleted bigint;
declare deleted_size bigint;
declare order_text varchar(200);
declare attachment_size bigint;
declare kept bigint;
begin
  /* An edit saved over B1 leaves its old version out of view. */
  execute procedure NEW_MESSAGE(x'000000000000000000000000000000B1', x'000000000000000000000000000000A1', 'me', 0)
    returning_values :v;
  execute procedure COPY_TO_SHADOW_OBJECT(:v) returning_values :kept;
  execute procedure SAVE_EXISTING_MESSAGE(x'000000000000000000000000000000B1', :kept, :v, 'F')
    returning_values :flag, :n, :flag, :c, :u, :s, :n;
  /* A shadow B2 with an attachment, never saved. */
  execute procedure CREATE_SHADOW_MESSAGE(x'000000000000000000000000000000B2', x'000000000000000000000000000000A1', 'me')
    returning_values :shadow, :n;
  execute procedure CREATE_SHADOW_ATTACH(x'000000000000000000000000000000C2', x'000000000000000000000000000000B2')
    returning_values :a, :n;
  execute procedure CREATE_LONG_BINARY_PROPERTY(:a, 0x3701, 0x102, 0, cast(lpad('', 1000, 'x') as blob sub_type 0));
  execute procedure ATTACH_MESSAGE_SUBOBJECT(:shadow, :a);

  order_text = '';
  attachment_size = 0;
  for select ID from SCHEDULED_CLEANUPS into :listed do
  begin
    for select DEL_OBJECT_VERSION, DEL_SIZE from PERFORM_CLEANUP_FOR(:listed) into :deleted, :deleted_size do
    begin
      order_text = order_text || trim(iif(deleted = v, 'old', iif(deleted = shadow, 'shadow', iif(deleted = a, 'attachment', '?'))))
                   || ' ';
      if (deleted = a) then
        attachment_size = deleted_size;
    end
    delete from SCHEDULED_CLEANUPS where ID = :listed;
  end
  execute procedure CHECK_TEXT('removed, children first', order_text, 'old attachment shadow ');
  execute procedure CHECK_TRUE('the attachment''s bytes', attachment_size >= 1000);
  select count(*) from OBJECT where IS_VISIBLE = 'F' and OBJECT_TYPE in ('me', 'am', 'at', 'em') into :n;
  execute procedure CHECK_NUMBER('nothing out of view left', n, 0);
  select count(*) from PROPERTY where OBJECT_VERSION in (:v, :shadow, :a) into :n;
  execute procedure CHECK_NUMBER('their properties gone', n, 0);
  select count(*) from OBJECT_VISIBLE_VIEW where ID = x'000000000000000000000000000000B1' and OBJECT_VERSION = :kept into :n;
  execute procedure CHECK_NUMBER('the saved version stays', n, 1);

  insert into POSTPONED_CLEANUPS (ID) values (x'000000000000000000000000000000B1');
  insert into POSTPONED_CLEANUPS (ID) values (x'000000000000000000000000000000B2');
  execute procedure SCHEDULE_POSTPONED_CLEANUPS;
  select count(*) from SCHEDULED_CLEANUPS into :n;
  execute procedure CHECK_NUMBER('postponed cleanups scheduled again', n, 2);
  select count(*) from POSTPONED_CLEANUPS into :n;
  execute procedure CHECK_NUMBER('none left postponed', n, 0);
end^

/* The folder clean-up walks down 1000 versions a call and starts again at
   the top once it passes the store's own version. */
execute block
as
declare code integer;
declare low bigint;
declare high bigint;
declare child bigint;
declare n bigint;
declare sync_never char(1);
declare deleted bigint;
declare was char(1);
declare top bigint;
declare store_version bigint;
declare boundary bigint;
declare calls integer;
begin
  execute procedure CREATE_FOLDER(x'000000000000000000000000000000F1', x'000000000000000000000000000000A4', 'Low', 1, 'T')
    returning_values :code, :low, :n, :sync_never;
  n = gen_id(GEN_OBJECT_VERSION, 3000);
  execute procedure CREATE_FOLDER(x'000000000000000000000000000000F2', x'000000000000000000000000000000A4', 'High', 1, 'T')
    returning_values :code, :high, :n, :sync_never;
  execute procedure CREATE_FOLDER(x'000000000000000000000000000000F3', x'000000000000000000000000000000F2', 'Child', 1, 'T')
    returning_values :code, :child, :n, :sync_never;
  /* Never-synchronized folders go out of view for good, whatever the role. */
  for select DEL_WAS_SOFTDELETED, DEL_OBJECT_VERSION from DELETE_FOLDER(x'000000000000000000000000000000A4',
                                                                         x'000000000000000000000000000000F1', 'T', 'T')
      into :was, :deleted
  do
  begin
  end
  for select DEL_WAS_SOFTDELETED, DEL_OBJECT_VERSION from DELETE_FOLDER(x'000000000000000000000000000000A4',
                                                                         x'000000000000000000000000000000F2', 'T', 'T')
      into :was, :deleted
  do
  begin
  end
  select count(*) from OBJECT where OBJECT_VERSION in (:low, :high, :child) and IS_VISIBLE = 'F' into :n;
  execute procedure CHECK_NUMBER('three folders out of view', n, 3);

  top = gen_id(GEN_OBJECT_VERSION, 0);
  select STORE_VERSION from STORE into :store_version;
  execute procedure CLEANUP_FOLDERS;
  select SCHEDULED_CLEANUP from INFO into :boundary;
  execute procedure CHECK_NUMBER('the next window', boundary, top - 1000);
  select count(*) from OBJECT where OBJECT_VERSION = :child into :n;
  execute procedure CHECK_NUMBER('the childless folder of the window removed', n, 0);
  select count(*) from OBJECT where OBJECT_VERSION = :low into :n;
  execute procedure CHECK_NUMBER('the folder below the window kept', n, 1);
  calls = 1;
  while (boundary <> 0 and calls < 10) do
  begin
    execute procedure CLEANUP_FOLDERS;
    select SCHEDULED_CLEANUP from INFO into :boundary;
    calls = calls + 1;
  end
  execute procedure CHECK_NUMBER('calls to pass the store''s version', calls,
                                 (top - store_version + 999) / 1000);
  select count(*) from OBJECT where OBJECT_VERSION = :low into :n;
  execute procedure CHECK_NUMBER('the lower folder removed on the way down', n, 0);
  execute procedure CLEANUP_FOLDERS;
  select count(*) from OBJECT where OBJECT_VERSION in (:low, :high, :child) into :n;
  execute procedure CHECK_NUMBER('the parent removed by the next walk at the latest', n, 0);
  select count(*) from FOLDER_COUNTS where FOLDER_VERSION in (:low, :high, :child) into :n;
  execute procedure CHECK_NUMBER('their counters gone', n, 0);
  select count(*) from OBJECT where OBJECT_TYPE = 'fo' and IS_VISIBLE = 'T' into :n;
  execute procedure CHECK_NUMBER('visible folders kept', n, 3);
end^

/* The failed-conversion scan: nothing while the boundary is 0, from the top
   after it is cleared, 1000 versions a call down to the store's version. */
execute block
as
declare low bigint;
declare high bigint;
declare n bigint;
declare boundary bigint;
declare orb_version varchar(255) character set utf8;
declare calls integer;
declare top bigint;
declare store_version bigint;
begin
  execute procedure NEW_MESSAGE(x'000000000000000000000000000000B3', x'000000000000000000000000000000A1', 'me', 1)
    returning_values :low;
  execute procedure CREATE_NUMERIC_PROPERTY(:low, 0xAF19 - 0x10000, 3, 0, 2);
  n = gen_id(GEN_OBJECT_VERSION, 2000);
  execute procedure NEW_MESSAGE(x'000000000000000000000000000000B4', x'000000000000000000000000000000A1', 'me', 1)
    returning_values :high;
  execute procedure CREATE_NUMERIC_PROPERTY(:high, 0xAF19 - 0x10000, 3, 0, 2);

  execute procedure SCAN_FOR_FAILED_CONVERSIONS;
  select count(*) from PROPERTY where PROP_ID = 0xAF19 - 0x10000 and NUMBER = 2 into :n;
  execute procedure CHECK_NUMBER('a finished scan does nothing', n, 2);

  execute procedure CLEAR_FAILED_CONV_BOUNDARY('2.0');
  execute procedure GET_FAILED_CONV_ORB_VERSION returning_values :orb_version;
  execute procedure CHECK_TEXT('server version kept', orb_version, '2.0');
  select FAILED_CONV_BOUNDARY from INFO into :boundary;
  execute procedure CHECK_TRUE('the scan starts again at the top', boundary is null);

  top = gen_id(GEN_OBJECT_VERSION, 0);
  select STORE_VERSION from STORE into :store_version;
  execute procedure SCAN_FOR_FAILED_CONVERSIONS;
  select FAILED_CONV_BOUNDARY from INFO into :boundary;
  execute procedure CHECK_NUMBER('next window', boundary, top - 1000);
  select count(*) from PROPERTY where PROP_ID = 0xAF19 - 0x10000 and NUMBER = 1 and OBJECT_VERSION = :high into :n;
  execute procedure CHECK_NUMBER('the newer failure retried', n, 1);
  select count(*) from PROPERTY where PROP_ID = 0xAF19 - 0x10000 and NUMBER = 2 and OBJECT_VERSION = :low into :n;
  execute procedure CHECK_NUMBER('the older one not yet', n, 1);
  calls = 1;
  while (boundary <> 0 and calls < 10) do
  begin
    execute procedure SCAN_FOR_FAILED_CONVERSIONS;
    select FAILED_CONV_BOUNDARY from INFO into :boundary;
    calls = calls + 1;
  end
  execute procedure CHECK_NUMBER('scan calls down to the store''s version', calls,
                                 (top - store_version + 999) / 1000);
  select count(*) from PROPERTY where PROP_ID = 0xAF19 - 0x10000 and NUMBER = 1 into :n;
  execute procedure CHECK_NUMBER('both retried', n, 2);
end^

/* Statistics: recomputed once GEN_EVENT_ID reaches the threshold, which then
   doubles past it; a threshold of 0 or below counts as 1. */
execute block
as
declare updated char(1);
declare threshold bigint;
declare n bigint;
declare selectivity double precision;
begin
  select RDB$STATISTICS from RDB$INDICES where RDB$INDEX_NAME = 'OBJECT_IDX_ID' into :selectivity;
  execute procedure CHECK_TRUE('no statistics yet', selectivity = 0);
  n = gen_id(GEN_EVENT_ID, 98 - gen_id(GEN_EVENT_ID, 0));
  execute procedure UPDATE_STATISTICS returning_values :updated;
  select SCHEDULED_STATS_UPDATE from INFO into :threshold;
  execute procedure CHECK_TRUE('below the threshold', updated = 'F' and threshold = 100);
  n = gen_id(GEN_EVENT_ID, 2);
  execute procedure UPDATE_STATISTICS returning_values :updated;
  select SCHEDULED_STATS_UPDATE from INFO into :threshold;
  execute procedure CHECK_TRUE('at the threshold, which stays', updated = 'T' and threshold = 100);
  n = gen_id(GEN_EVENT_ID, 200);
  execute procedure UPDATE_STATISTICS returning_values :updated;
  select SCHEDULED_STATS_UPDATE from INFO into :threshold;
  execute procedure CHECK_TRUE('past the threshold, doubled to 400', updated = 'T' and threshold = 400);
  update INFO set SCHEDULED_STATS_UPDATE = 0;
  execute procedure UPDATE_STATISTICS returning_values :updated;
  select SCHEDULED_STATS_UPDATE from INFO into :threshold;
  execute procedure CHECK_TRUE('a threshold of 0', updated = 'T' and threshold = 512);
  update INFO set SCHEDULED_STATS_UPDATE = -5;
  execute procedure UPDATE_STATISTICS returning_values :updated;
  select SCHEDULED_STATS_UPDATE from INFO into :threshold;
  execute procedure CHECK_TRUE('a negative threshold', updated = 'T' and threshold = 512);
end^
commit^

/* The engine writes the recomputed statistics when the transaction commits. */
execute block
as
declare selectivity double precision;
begin
  select RDB$STATISTICS from RDB$INDICES where RDB$INDEX_NAME = 'OBJECT_IDX_ID' into :selectivity;
  execute procedure CHECK_TRUE('selectivity recomputed', selectivity > 0);
end^

/* Attachment aging: the message keeps its headers and loses its sub-objects
   to the clean-up. */
execute block
as
declare v bigint;
declare a bigint;
declare n bigint;
declare id char(16) character set octets;
declare flag char(1);
declare c integer;
declare nested char(1);
begin
  execute procedure CREATE_SHADOW_MESSAGE(x'000000000000000000000000000000B5', x'000000000000000000000000000000A1', 'me')
    returning_values :v, :n;
  execute procedure CREATE_STRING_PROPERTY(:v, 0x0037, 0x1F, 0, 'Aged');
  execute procedure CREATE_SHADOW_ATTACH(x'000000000000000000000000000000C5', x'000000000000000000000000000000B5')
    returning_values :a, :n;
  execute procedure ATTACH_MESSAGE_SUBOBJECT(:v, :a);
  execute procedure SAVE_NEW_MESSAGE(:v, x'000000000000000000000000000000A1') returning_values :n, :id, :flag, :c, :c, :c, :n;
  update OBJECT set NESTED_CHANGED = 'F' where OBJECT_VERSION = :v;
  delete from SCHEDULED_CLEANUPS;

  execute procedure REM_MSG_SUBOBJECTS_DUE_AGING(:v);
  select count(*) from PROPERTY where OBJECT_VERSION = :v and FLAGS = 0 and MV_INDEX = 0 and PROP_TYPE = 3
    and ((PROP_ID = 0xAF04 - 0x10000 and NUMBER = 0) or (PROP_ID = 0xAF0F - 0x10000 and NUMBER = 1))
    into :n;
  execute procedure CHECK_NUMBER('marked as headers only, unflagged', n, 2);
  select count(*) from OBJECT where OBJECT_VERSION = :a and IS_VISIBLE = 'F' and PARENT_VERSION is null into :n;
  execute procedure CHECK_NUMBER('the attachment detached', n, 1);
  select count(*) from SCHEDULED_CLEANUPS where ID = x'000000000000000000000000000000C5' into :n;
  execute procedure CHECK_NUMBER('and listed for the clean-up', n, 1);
  select NESTED_CHANGED from OBJECT where OBJECT_VERSION = :v into :nested;
  execute procedure CHECK_TEXT('sub-objects changed, for a client', nested, iif(current_role = 'CLIENT', 'T', 'F'));
  select count(*) from OBJECT where OBJECT_VERSION = :v and IS_VISIBLE = 'T' and X0037001F = 'Aged' into :n;
  execute procedure CHECK_NUMBER('the message stays', n, 1);
end^

/* Body eviction: a 128-character preview of PR_BODY stays, HTML and RTF go,
   the sub-objects are removed at once with their bytes. */
execute block
as
declare v bigint;
declare a bigint;
declare e bigint;
declare plain bigint;
declare n bigint;
declare id char(16) character set octets;
declare flag char(1);
declare c integer;
declare body varchar(400) character set utf8;
declare deleted bigint;
declare freed bigint;
declare order_text varchar(200);
declare total bigint;
declare nested char(1);
begin
  body = lpad('', 300, 'b') || 'ä';
  execute procedure CREATE_SHADOW_MESSAGE(x'000000000000000000000000000000B6', x'000000000000000000000000000000A1', 'me')
    returning_values :v, :n;
  execute procedure CREATE_STRING_PROPERTY(:v, 0x0037, 0x1F, 0, 'Evicted');
  body = 'ä' || body;
  execute procedure CREATE_LONG_STRING_PROPERTY(:v, 0x1000, 0x1F, 0, left(:body, 255), :body);
  execute procedure CREATE_BINARY_PROPERTY(:v, 0x1013, 0x102, 0, x'3C68746D6C3E');
  execute procedure CREATE_LONG_BINARY_PROPERTY(:v, 0x1009, 0x102, 0, cast(lpad('', 2000, 'r') as blob sub_type 0));
  execute procedure CREATE_SHADOW_ATTACH(x'000000000000000000000000000000C6', x'000000000000000000000000000000B6')
    returning_values :a, :n;
  execute procedure CREATE_LONG_BINARY_PROPERTY(:a, 0x3701, 0x102, 0, cast(lpad('', 1000, 'x') as blob sub_type 0));
  execute procedure ATTACH_MESSAGE_SUBOBJECT(:v, :a);
  execute procedure CREATE_SHADOW_EMBEDDED_MESSAGE(x'000000000000000000000000000000D6', x'000000000000000000000000000000B6')
    returning_values :e;
  execute procedure ATTACH_MESSAGE_SUBOBJECT(:a, :e);
  execute procedure SAVE_NEW_MESSAGE(:v, x'000000000000000000000000000000A1') returning_values :n, :id, :flag, :c, :c, :c, :n;
  update OBJECT set NESTED_CHANGED = 'F' where OBJECT_VERSION = :v;

  order_text = '';
  total = 0;
  for select DELETED_VERSION, FREED_SIZE from REM_MSG_BODY_DUE_AGING(:v) into :deleted, :freed do
  begin
    order_text = order_text || trim(iif(deleted = e, 'embedded', iif(deleted = a, 'attachment', '?'))) || ' ';
    total = total + freed;
  end
  execute procedure CHECK_TEXT('sub-objects removed, deepest first', order_text, 'embedded attachment ');
  execute procedure CHECK_TRUE('their bytes', total >= 1000);
  select count(*) from OBJECT where OBJECT_VERSION in (:a, :e) into :n;
  execute procedure CHECK_NUMBER('gone for good', n, 0);
  select count(*) from PROPERTY where OBJECT_VERSION = :v and PROP_ID = 0x1000 and LONG_STRING is null
    and STRING = 'ä' || lpad('', 127, 'b')
    into :n;
  execute procedure CHECK_NUMBER('a preview of 128 characters', n, 1);
  select count(*) from PROPERTY where OBJECT_VERSION = :v and PROP_ID in (0x1013, 0x1009) into :n;
  execute procedure CHECK_NUMBER('HTML and RTF gone', n, 0);
  select count(*) from PROPERTY where OBJECT_VERSION = :v and FLAGS = 0
    and ((PROP_ID = 0xAF04 - 0x10000 and NUMBER = 0) or (PROP_ID = 0xAF0F - 0x10000 and NUMBER = 1))
    into :n;
  execute procedure CHECK_NUMBER('marked as headers only', n, 2);
  select count(*) from OBJECT where OBJECT_VERSION = :v and IS_VISIBLE = 'T' and X0037001F = 'Evicted' into :n;
  execute procedure CHECK_NUMBER('the headers stay', n, 1);
  select NESTED_CHANGED from OBJECT where OBJECT_VERSION = :v into :nested;
  execute procedure CHECK_TEXT('sub-objects changed, for a client', nested, iif(current_role = 'CLIENT', 'T', 'F'));

  /* Without sub-objects nothing below it changed; a body held in the long
     column alone is cut as well. */
  execute procedure NEW_MESSAGE(x'000000000000000000000000000000B7', x'000000000000000000000000000000A1', 'me', 1)
    returning_values :plain;
  execute procedure CREATE_LONG_STRING_PROPERTY(:plain, 0x1000, 0x1F, 0, null, 'é' || lpad('', 300, 'c'));
  update OBJECT set NESTED_CHANGED = 'F' where OBJECT_VERSION = :plain;
  n = 0;
  for select DELETED_VERSION from REM_MSG_BODY_DUE_AGING(:plain) into :deleted do
    n = n + 1;
  execute procedure CHECK_NUMBER('nothing removed', n, 0);
  select NESTED_CHANGED from OBJECT where OBJECT_VERSION = :plain into :nested;
  execute procedure CHECK_TEXT('no sub-object change', nested, 'F');
  select count(*) from PROPERTY where OBJECT_VERSION = :plain and PROP_ID = 0x1000 and LONG_STRING is null
    and STRING = 'é' || lpad('', 127, 'c')
    into :n;
  execute procedure CHECK_NUMBER('a preview of the long body', n, 1);
end^

set term ; ^
