/* roles: CLIENT SYNCHRONIZATOR
   Read flags and status of messages in the Inbox (...A1), and the
   synchronizator's side: acknowledging sent changes, finding objects by
   server identifier, and whether changes wait to be sent. */

set term ^ ;

/* The read-flag table: each case sets the flags of a fresh message, applies
   CHANGE_SPEC and compares the closing row, the version rows, the message's
   row and the folder's unread count. */
execute block
as
declare change_spec integer;
declare start_flags bigint;
declare expected_flags bigint;
declare expected_report char(1);
declare expected_modified varchar(4);
declare case_no integer;
declare id char(16) character set octets;
declare v bigint;
declare current_version bigint;
declare parent_version bigint;
declare result_code integer;
declare report_type char(1);
declare old_flags bigint;
declare new_flags bigint;
declare modified_flags char(1);
declare content_delta integer;
declare unread_delta integer;
declare assoc_delta integer;
declare version_rows integer;
declare closing_rows integer;
declare unread_before integer;
declare unread_after integer;
declare unread char(1);
declare props_changed integer;
declare what varchar(100);
begin
  case_no = 0;
  for select change_spec, start_flags, expected_flags, expected_report, expected_modified from (
        select 0 as change_spec, 0x100 as start_flags, 0x001 as expected_flags, 'r' as expected_report,
               'T' as expected_modified from RDB$DATABASE
        union all select 0, 0x000, 0x001, '0', 'T' from RDB$DATABASE
        union all select 0, 0x201, 0x001, '0', 'F' from RDB$DATABASE
        union all select 0, 0x001, 0x001, '0', 'null' from RDB$DATABASE
        union all select 1, 0x300, 0x001, '0', 'T' from RDB$DATABASE
        union all select 4, 0x001, 0x000, '0', 'T' from RDB$DATABASE
        union all select 4, 0x100, 0x100, '0', 'null' from RDB$DATABASE
        union all select 0x20, 0x101, 0x001, '0', 'F' from RDB$DATABASE
        union all select 0x40, 0x201, 0x001, '0', 'F' from RDB$DATABASE
        union all select 0x10, 0x100, 0x000, 'r', 'F' from RDB$DATABASE
        union all select 0x10, 0x000, 0x000, '0', 'null' from RDB$DATABASE
        union all select 0x30, 0x101, 0x001, '0', 'F' from RDB$DATABASE
        union all select 0x44, 0x201, 0x000, '0', 'T' from RDB$DATABASE)
      into :change_spec, :start_flags, :expected_flags, :expected_report, :expected_modified
  do
  begin
    case_no = case_no + 1;
    what = 'case ' || case_no || ' (change ' || change_spec || ', flags ' || start_flags || '): ';
    id = CREATE_GUID();
    execute procedure NEW_MESSAGE(:id, x'000000000000000000000000000000A1', 'me', :start_flags) returning_values :v;
    select UNREAD_COUNT from COUNTS_OF(x'000000000000000000000000000000A1') into :unread_before;
    version_rows = 0;
    closing_rows = 0;
    for select CURRENT_VERSION, PARENT_VERSION, RESULT_CODE, REPORT_TYPE, OLD_FLAGS, NEW_FLAGS, MODIFIED_FLAGS,
               CONTENT_DELTA, UNREAD_DELTA, ASSOC_DELTA
        from SET_MESSAGE_READ_FLAG(x'000000000000000000000000000000A1', :id, :change_spec)
        into :current_version, :parent_version, :result_code, :report_type, :old_flags, :new_flags, :modified_flags,
             :content_delta, :unread_delta, :assoc_delta
    do
    begin
      if (result_code is null) then
      begin
        version_rows = version_rows + 1;
        execute procedure CHECK_NUMBER(what || 'version row', current_version, v);
        execute procedure CHECK_NUMBER(what || 'unread delta', unread_delta,
                                       iif(expected_modified = 'T', iif(bin_and(expected_flags, 1) = 0, 1, -1), 0));
        execute procedure CHECK_NUMBER(what || 'content delta', content_delta + assoc_delta, 0);
      end
      else
      begin
        closing_rows = closing_rows + 1;
        execute procedure CHECK_NUMBER(what || 'result code', result_code, 0);
        execute procedure CHECK_TEXT(what || 'report type', report_type, expected_report);
        execute procedure CHECK_NUMBER(what || 'old flags', old_flags, start_flags);
        execute procedure CHECK_NUMBER(what || 'new flags', new_flags, expected_flags);
        execute procedure CHECK_TEXT(what || 'modified flags', coalesce(modified_flags, 'null'), expected_modified);
      end
    end
    execute procedure CHECK_NUMBER(what || 'version rows', version_rows, 1);
    execute procedure CHECK_NUMBER(what || 'closing rows', closing_rows, 1);
    select p.NUMBER, o.UNREAD, o.PROPS_CHANGED from OBJECT o join PROPERTY p on p.OBJECT_VERSION = o.OBJECT_VERSION
      where o.OBJECT_VERSION = :v and p.PROP_ID = 0x0E07
      into :new_flags, :unread, :props_changed;
    execute procedure CHECK_NUMBER(what || 'stored flags', new_flags, expected_flags);
    execute procedure CHECK_TEXT(what || 'unread column', unread, iif(bin_and(expected_flags, 1) = 0, 'T', 'F'));
    execute procedure CHECK_TRUE(what || 'changed mark of a client',
                                 (props_changed <> 0) = (current_role = 'CLIENT' and expected_flags <> start_flags));
    select UNREAD_COUNT from COUNTS_OF(x'000000000000000000000000000000A1') into :unread_after;
    execute procedure CHECK_NUMBER(what || 'unread count', unread_after - unread_before,
                                   iif(expected_modified = 'T', iif(bin_and(expected_flags, 1) = 0, 1, -1), 0));
  end
end^

/* A message being edited has a shadow: both versions change, the count once;
   a message elsewhere is refused, a null folder accepts it; a version
   without message flags is an error. */
execute block
as
declare v bigint;
declare shadow bigint;
declare current_version bigint;
declare parent_version bigint;
declare result_code integer;
declare report_type char(1);
declare old_flags bigint;
declare new_flags bigint;
declare modified_flags char(1);
declare content_delta integer;
declare unread_delta integer;
declare assoc_delta integer;
declare rows_text varchar(200);
declare unread_before integer;
declare unread_after integer;
declare n integer;
declare refused integer;
begin
  execute procedure NEW_MESSAGE(x'000000000000000000000000000000B1', x'000000000000000000000000000000A1', 'me', 0)
    returning_values :v;
  execute procedure COPY_TO_SHADOW_OBJECT(:v) returning_values :shadow;
  select UNREAD_COUNT from COUNTS_OF(x'000000000000000000000000000000A1') into :unread_before;

  rows_text = '';
  for select CURRENT_VERSION, RESULT_CODE, MODIFIED_FLAGS, UNREAD_DELTA
      from SET_MESSAGE_READ_FLAG(x'000000000000000000000000000000A4', x'000000000000000000000000000000B1', 0)
      into :current_version, :result_code, :modified_flags, :unread_delta
  do
    rows_text = rows_text || result_code || coalesce(current_version, 'null') || ' ';
  execute procedure CHECK_TEXT('not in the folder', rows_text, '1null ');

  rows_text = '';
  for select CURRENT_VERSION, RESULT_CODE, MODIFIED_FLAGS, UNREAD_DELTA, NEW_FLAGS
      from SET_MESSAGE_READ_FLAG(null, x'000000000000000000000000000000B1', 1)
      into :current_version, :result_code, :modified_flags, :unread_delta, :new_flags
  do
    rows_text = rows_text || coalesce(result_code, '-') || ':' || trim(iif(current_version = v, 'visible', 'shadow'))
                || ':' || trim(coalesce(modified_flags, 'null')) || ':' || unread_delta || ':' || new_flags || ' ';
  execute procedure CHECK_TEXT('both versions, then the close', rows_text, '-:visible:T:-1:1 -:shadow:F:0:1 0:visible:T:0:1 ');
  select UNREAD_COUNT from COUNTS_OF(x'000000000000000000000000000000A1') into :unread_after;
  execute procedure CHECK_NUMBER('the count moved once', unread_before - unread_after, 1);
  select count(*) from PROPERTY where OBJECT_VERSION in (:v, :shadow) and PROP_ID = 0x0E07 and NUMBER = 1 into :n;
  execute procedure CHECK_NUMBER('both versions read', n, 2);

  delete from PROPERTY where OBJECT_VERSION = :shadow and PROP_ID = 0x0E07;
  refused = 0;
  begin
    for select RESULT_CODE from SET_MESSAGE_READ_FLAG(null, x'000000000000000000000000000000B1', 4) into :result_code do
    begin
    end
    when exception EX_NO_PROPERTY do refused = 1;
  end
  execute procedure CHECK_NUMBER('a version without flags', refused, 1);
end^

/* Status: read, and written through a mask to every version. */
execute block
as
declare v bigint;
declare shadow bigint;
declare result_code integer;
declare status integer;
declare message_version bigint;
declare old_status bigint;
declare new_status bigint;
declare changed bigint;
declare rows_text varchar(200);
declare refused integer;
begin
  execute procedure NEW_MESSAGE(x'000000000000000000000000000000B2', x'000000000000000000000000000000A1', 'me', 0)
    returning_values :v;
  execute procedure CREATE_NUMERIC_PROPERTY(:v, 0x0E17, 3, 0, 0x0F);
  execute procedure COPY_TO_SHADOW_OBJECT(:v) returning_values :shadow;
  execute procedure GET_MESSAGE_STATUS(x'000000000000000000000000000000A1', x'000000000000000000000000000000B2')
    returning_values :result_code, :status;
  execute procedure CHECK_NUMBER('status', status, 0x0F);
  status = null;
  execute procedure GET_MESSAGE_STATUS(x'000000000000000000000000000000A4', x'000000000000000000000000000000B2')
    returning_values :result_code, :status;
  execute procedure CHECK_TRUE('status of a message not in the folder', result_code = 1 and status is null);

  rows_text = '';
  for select MESSAGE_VERSION, RESULT_CODE, OLD_STATUS, NEW_STATUS, NEW_OBJECT_CHANGED_VAL
      from SET_MESSAGE_STATUS(x'000000000000000000000000000000A1', x'000000000000000000000000000000B2', 0x30, 0x33)
      into :message_version, :result_code, :old_status, :new_status, :changed
  do
    rows_text = rows_text || result_code || ':' || trim(iif(message_version = v, 'visible', 'shadow')) || ':'
                || old_status || ':' || new_status || ':' || trim(iif(changed is null, 'null', 'value')) || ' ';
  execute procedure CHECK_TEXT('every version, the visible last', rows_text, '0:shadow:15:60:value 0:visible:15:60:value ');
  execute procedure GET_MESSAGE_STATUS(null, x'000000000000000000000000000000B2') returning_values :result_code, :status;
  execute procedure CHECK_NUMBER('status written', status, 0x3C);

  rows_text = '';
  for select RESULT_CODE, MESSAGE_VERSION
      from SET_MESSAGE_STATUS(x'000000000000000000000000000000A4', x'000000000000000000000000000000B2', 0, 1)
      into :result_code, :message_version
  do
    rows_text = rows_text || result_code || ':' || coalesce(message_version, 'null') || ' ';
  execute procedure CHECK_TEXT('status of a message elsewhere', rows_text, '1:null ');

  delete from PROPERTY where OBJECT_VERSION = :v and PROP_ID = 0x0E17;
  refused = 0;
  begin
    execute procedure GET_MESSAGE_STATUS(null, x'000000000000000000000000000000B2') returning_values :result_code, :status;
    when exception EX_NO_PROPERTY do refused = 1;
  end
  execute procedure CHECK_NUMBER('no status', refused, 1);
end^

/* Acknowledging what was sent: the marks the synchronizator read go, a later
   change by a client is kept and reported. */
execute block
as
declare v bigint;
declare shadow bigint;
declare moved integer;
declare props integer;
declare error_code integer;
declare n integer;
declare is_new char(1);
declare nested char(1);
declare changed bigint;
declare affected integer;
begin
  execute procedure NEW_MESSAGE(x'000000000000000000000000000000B3', x'000000000000000000000000000000A1', 'me', 0)
    returning_values :v;
  execute procedure CREATE_STRING_PROPERTY(:v, 0x3001, 0x1F, 0, 'kept');
  execute procedure CREATE_STRING_PROPERTY(:v, 0x3004, 0x1F, 0, 'deleted');
  execute procedure CREATE_STRING_PROPERTY(:v, 0x0037, 0x1F, 0, 'inline kept');
  execute procedure CREATE_STRING_PROPERTY(:v, 0x0E04, 0x1F, 0, 'inline deleted');
  execute procedure DELETE_PROPERTY(:v, 0x3004) returning_values :affected;
  execute procedure DELETE_PROPERTY(:v, 0x0E04) returning_values :affected;
  execute procedure MARK_OBJECT_PROPERTY_CHANGED(:v, 'F') returning_values :changed;
  /* Marks as a client leaves them, whatever the role of this check. */
  update OBJECT set HAS_MOVED = 11, PROPS_CHANGED = 22, IS_NEW = 'T', NESTED_CHANGED = 'T' where OBJECT_VERSION = :v;

  execute procedure PROCESS_CHANGED_FLAGS(x'000000000000000000000000000000B3', :v, 'me', 11, 21) returning_values :error_code;
  execute procedure CHECK_NUMBER('properties changed again after the upload', error_code, 1);
  select HAS_MOVED, PROPS_CHANGED, IS_NEW, NESTED_CHANGED from OBJECT where OBJECT_VERSION = :v
    into :moved, :props, :is_new, :nested;
  execute procedure CHECK_TRUE('the move acknowledged, the properties not', moved = 0 and props = 22 and is_new = 'F'
                               and nested = 'T');

  execute procedure PROCESS_CHANGED_FLAGS(x'000000000000000000000000000000B3', :v, 'me', 0, 22) returning_values :error_code;
  execute procedure CHECK_NUMBER('acknowledged', error_code, 0);
  select HAS_MOVED, PROPS_CHANGED, NESTED_CHANGED from OBJECT where OBJECT_VERSION = :v into :moved, :props, :nested;
  execute procedure CHECK_TRUE('no mark left', moved = 0 and props = 0 and nested = 'F');
  select count(*) from PROPERTY where OBJECT_VERSION = :v and bin_and(FLAGS, 3) <> 0 into :n;
  execute procedure CHECK_NUMBER('no property flag left', n, 0);
  select count(*) from PROPERTY where OBJECT_VERSION = :v and PROP_ID in (0x3001, 0x3004) into :n;
  execute procedure CHECK_NUMBER('the deleted property gone, the other kept', n, 1);
  select count(*) from OBJECT where OBJECT_VERSION = :v and X0037001F = 'inline kept' and FLAGS_X0037001F = 0
    and X0E04001F is null and LONG_X0E04001F is null and FLAGS_X0E04001F = 0
    into :n;
  execute procedure CHECK_NUMBER('inline strings acknowledged', n, 1);

  /* A move sent from a version that a save has replaced since: the newer
     visible version inherited the mark and loses it too. */
  update OBJECT set HAS_MOVED = 33, IS_NEW = 'T' where OBJECT_VERSION = :v;
  execute procedure COPY_TO_SHADOW_OBJECT(:v) returning_values :shadow;
  execute procedure SAVE_EXISTING_MESSAGE(x'000000000000000000000000000000B3', :shadow, :v, 'F')
    returning_values :is_new, :changed, :nested, :affected, :affected, :affected, :changed;
  select HAS_MOVED, IS_NEW from OBJECT where OBJECT_VERSION = :shadow and IS_VISIBLE = 'T' into :moved, :is_new;
  execute procedure CHECK_TRUE('the saved version carries the marks', moved = 33 and is_new = 'T');
  execute procedure PROCESS_CHANGED_FLAGS(x'000000000000000000000000000000B3', :v, 'me', 33, 0) returning_values :error_code;
  execute procedure CHECK_NUMBER('old version acknowledged', error_code, 0);
  select HAS_MOVED, IS_NEW from OBJECT where OBJECT_VERSION = :shadow into :moved, :is_new;
  execute procedure CHECK_TRUE('the visible version acknowledged too', moved = 0 and is_new = 'F');

  /* A folder with nothing sent: both values 0 acknowledge what it holds. */
  select OBJECT_VERSION from OBJECT where ID = x'000000000000000000000000000000A1' into :v;
  update OBJECT set PROPS_CHANGED = 5 where OBJECT_VERSION = :v;
  execute procedure PROCESS_CHANGED_FLAGS(x'000000000000000000000000000000A1', :v, 'fo', 0, 0) returning_values :error_code;
  select PROPS_CHANGED from OBJECT where OBJECT_VERSION = :v into :props;
  execute procedure CHECK_TRUE('folder acknowledged', error_code = 0 and props = 0);
end^

/* Server identifiers are the synchronizator's. */
execute block
as
declare v bigint;
declare found char(16) character set octets;
declare refused integer;
begin
  execute procedure NEW_MESSAGE(x'000000000000000000000000000000B4', x'000000000000000000000000000000A1', 'me', 0)
    returning_values :v;
  execute procedure CREATE_SID_PROPERTY(:v, x'0102030405');
  refused = 0;
  begin
    execute procedure FIND_ID_ACCORDING_SID(x'0102030405') returning_values :found;
    when exception EX_DENY do refused = 1;
  end
  if (current_role = 'CLIENT') then
  begin
    execute procedure CHECK_NUMBER('a client may not look up server identifiers', refused, 1);
    exit;
  end
  execute procedure CHECK_BYTES('found', found, x'000000000000000000000000000000B4');
  execute procedure FIND_ID_ACCORDING_SID(x'0102030406') returning_values :found;
  execute procedure CHECK_TRUE('an unknown identifier', found is null);
  execute procedure NEW_MESSAGE(x'000000000000000000000000000000B5', x'000000000000000000000000000000A1', 'me', 0)
    returning_values :v;
  execute procedure CREATE_SID_PROPERTY(:v, x'0102030405');
  refused = 0;
  begin
    execute procedure FIND_ID_ACCORDING_SID(x'0102030405') returning_values :found;
    when exception EX_DB_CORRUPTED do refused = 1;
  end
  execute procedure CHECK_NUMBER('two objects with one identifier', refused, 1);
end^

/* Whether changes wait: only visible messages newer than the version asked,
   in the IPM subtree and not never-synchronized, or in the outbox. */
execute block
as
declare v bigint;
declare code integer;
declare n bigint;
declare sync_never char(1);
declare outbox bigint;
declare answer char(1);
declare newest bigint;
begin
  update OBJECT set IS_NEW = 'F', HAS_MOVED = 0, PROPS_CHANGED = 0, NESTED_CHANGED = 'F';
  update OBJECT set IPM_LOCATION = 1 where ID in (x'000000000000000000000000000000A1', x'000000000000000000000000000000A4');
  execute procedure PROFILE_IS_SYNCHRONIZED(0) returning_values :answer;
  execute procedure CHECK_TEXT('nothing waits', answer, 'T');

  execute procedure NEW_MESSAGE(x'000000000000000000000000000000B6', x'000000000000000000000000000000A4', 'me', 0)
    returning_values :v;
  update OBJECT set IS_NEW = 'T' where OBJECT_VERSION = :v;
  execute procedure PROFILE_IS_SYNCHRONIZED(0) returning_values :answer;
  execute procedure CHECK_TEXT('a change in a never-synchronized folder', answer, 'T');

  execute procedure NEW_MESSAGE(x'000000000000000000000000000000B7', x'000000000000000000000000000000A1', 'me', 0)
    returning_values :v;
  update OBJECT set PROPS_CHANGED = 9 where OBJECT_VERSION = :v;
  execute procedure PROFILE_IS_SYNCHRONIZED(0) returning_values :answer;
  execute procedure CHECK_TEXT('a change in the Inbox', answer, 'F');
  execute procedure PROFILE_IS_SYNCHRONIZED(:v) returning_values :answer;
  execute procedure CHECK_TEXT('older than the version asked', answer, 'T');
  execute procedure CREATE_NUMERIC_PROPERTY(:v, 0xAF0D - 0x10000, 0x0B, 0, 1);
  execute procedure PROFILE_IS_SYNCHRONIZED(0) returning_values :answer;
  execute procedure CHECK_TEXT('a never-synchronized message', answer, 'T');
  execute procedure CREATE_NUMERIC_PROPERTY(:v, 0xAF0D - 0x10000, 0x0B, 0, 0);
  update OBJECT set SOFTDELETED = 'T' where OBJECT_VERSION = :v;
  execute procedure PROFILE_IS_SYNCHRONIZED(0) returning_values :answer;
  execute procedure CHECK_TEXT('a soft-deleted message', answer, 'T');

  execute procedure CREATE_FOLDER(x'000000000000000000000000000000A6', x'00000000000000000000000000000002', 'Outbox', 1, 'F')
    returning_values :code, :outbox, :n, :sync_never;
  update OBJECT set IPM_LOCATION = 0 where OBJECT_VERSION = :outbox;
  execute procedure NEW_MESSAGE(x'000000000000000000000000000000B8', x'000000000000000000000000000000A6', 'me', 0)
    returning_values :v;
  update OBJECT set NESTED_CHANGED = 'T' where OBJECT_VERSION = :v;
  execute procedure PROFILE_IS_SYNCHRONIZED(0) returning_values :answer;
  execute procedure CHECK_TEXT('outside the IPM subtree', answer, 'T');
  execute procedure CREATE_STRING_PROPERTY(:outbox, 0xAF0C - 0x10000, 0x1F, 0, 'Outbox');
  execute procedure PROFILE_IS_SYNCHRONIZED(0) returning_values :answer;
  execute procedure CHECK_TEXT('in the server''s outbox', answer, 'F');
end^

set term ; ^
