/* roles: CLIENT SYNCHRONIZATOR
   Deleting and undeleting in the Inbox (...A1): a client deletes softly, the
   row staying for the synchronizator, which deletes for good and detaches
   sub-objects for the clean-up; the folder counts follow once. Folders are
   deleted and emptied with what they hold. */

set term ^ ;

/* B1 (unread) with an attachment C1 holding an embedded message D1, B2
   (read), B3 (associated). */
execute block
as
declare v bigint;
declare a bigint;
declare e bigint;
declare n bigint;
declare id char(16) character set octets;
declare unread char(1);
declare c integer;
declare u integer;
declare s integer;
begin
  execute procedure CREATE_SHADOW_MESSAGE(x'000000000000000000000000000000B1', x'000000000000000000000000000000A1', 'me')
    returning_values :v, :n;
  execute procedure CREATE_SHADOW_ATTACH(x'000000000000000000000000000000C1', x'000000000000000000000000000000B1')
    returning_values :a, :n;
  execute procedure CREATE_LONG_BINARY_PROPERTY(:a, 0x3701, 0x102, 0, cast(lpad('', 1000, 'x') as blob sub_type 0));
  execute procedure ATTACH_MESSAGE_SUBOBJECT(:v, :a);
  execute procedure CREATE_SHADOW_EMBEDDED_MESSAGE(x'000000000000000000000000000000D1', x'000000000000000000000000000000B1')
    returning_values :e;
  execute procedure ATTACH_MESSAGE_SUBOBJECT(:a, :e);
  execute procedure SAVE_NEW_MESSAGE(:v, x'000000000000000000000000000000A1')
    returning_values :n, :id, :unread, :c, :u, :s, :n;
  execute procedure NEW_MESSAGE(x'000000000000000000000000000000B2', x'000000000000000000000000000000A1', 'me', 1)
    returning_values :v;
  execute procedure NEW_MESSAGE(x'000000000000000000000000000000B3', x'000000000000000000000000000000A1', 'am', 0)
    returning_values :v;
  select CONTENT_COUNT, UNREAD_COUNT, ASSOC_COUNT from COUNTS_OF(x'000000000000000000000000000000A1') into :c, :u, :s;
  execute procedure CHECK_NUMBER('content count', c, 2);
  execute procedure CHECK_NUMBER('unread count', u, 1);
  execute procedure CHECK_NUMBER('associated count', s, 1);
end^

/* Deleting B1: soft for a client, for good with its sub-objects detached for
   the synchronizator; the counts drop once either way. */
execute block
as
declare b1 bigint;
declare inbox bigint;
declare was char(1);
declare deleted bigint;
declare parent_version bigint;
declare n integer;
declare c integer;
declare u integer;
declare s integer;
begin
  select OBJECT_VERSION from OBJECT where ID = x'000000000000000000000000000000B1' into :b1;
  select OBJECT_VERSION from OBJECT where ID = x'000000000000000000000000000000A1' into :inbox;

  execute procedure DELETE_MESSAGE(x'000000000000000000000000000000A4', x'000000000000000000000000000000B1', 'F', 123)
    returning_values :was, :deleted, :parent_version;
  execute procedure CHECK_TRUE('nothing deleted from a folder the message is not in', deleted is null and was is null);

  execute procedure DELETE_MESSAGE(x'000000000000000000000000000000A1', x'000000000000000000000000000000B1', 'F', 123)
    returning_values :was, :deleted, :parent_version;
  execute procedure CHECK_TEXT('was not soft-deleted', was, 'F');
  execute procedure CHECK_NUMBER('deleted version', deleted, b1);
  execute procedure CHECK_NUMBER('its folder', parent_version, inbox);
  select CONTENT_COUNT, UNREAD_COUNT, ASSOC_COUNT from COUNTS_OF(x'000000000000000000000000000000A1') into :c, :u, :s;
  execute procedure CHECK_NUMBER('content count after the delete', c, 1);
  execute procedure CHECK_NUMBER('unread count after the delete', u, 0);
  execute procedure CHECK_NUMBER('associated count after the delete', s, 1);

  if (current_role = 'CLIENT') then
  begin
    select count(*) from OBJECT
      where OBJECT_VERSION = :b1 and IS_VISIBLE = 'T' and SOFTDELETED = 'T' and SOFTDELETE_TIME = 123
        and DELETION_TIME is null
      into :n;
    execute procedure CHECK_NUMBER('soft-deleted row', n, 1);
    select count(*) from OBJECT_VISIBLE_VIEW where ID = x'000000000000000000000000000000B1' into :n;
    execute procedure CHECK_NUMBER('hidden from clients', n, 0);
    select count(*) from OBJECT where ID in (x'000000000000000000000000000000C1', x'000000000000000000000000000000D1')
      and IS_VISIBLE = 'T' and PARENT_VERSION is not null
      into :n;
    execute procedure CHECK_NUMBER('sub-objects stay attached', n, 2);
  end
  else
  begin
    select count(*) from OBJECT
      where OBJECT_VERSION = :b1 and IS_VISIBLE = 'F' and SOFTDELETED = 'T' and DELETION_TIME is not null
      into :n;
    execute procedure CHECK_NUMBER('row out of view', n, 1);
    select count(*) from OBJECT where ID in (x'000000000000000000000000000000C1', x'000000000000000000000000000000D1')
      and IS_VISIBLE = 'F' and PARENT_VERSION is null and DELETION_TIME is not null
      into :n;
    execute procedure CHECK_NUMBER('sub-objects detached', n, 2);
    select count(distinct ID) from SCHEDULED_CLEANUPS
      where ID in (x'000000000000000000000000000000B1', x'000000000000000000000000000000C1',
                   x'000000000000000000000000000000D1')
      into :n;
    execute procedure CHECK_NUMBER('all three listed for the clean-up', n, 3);
  end

  /* Again: a client no longer sees it; for the synchronizator it is gone. */
  execute procedure DELETE_MESSAGE(x'000000000000000000000000000000A1', x'000000000000000000000000000000B1', 'F', 124)
    returning_values :was, :deleted, :parent_version;
  execute procedure CHECK_TRUE('a second delete finds nothing', deleted is null);
  select CONTENT_COUNT, UNREAD_COUNT from COUNTS_OF(x'000000000000000000000000000000A1') into :c, :u;
  execute procedure CHECK_NUMBER('content count after a second delete', c, 1);
  execute procedure CHECK_NUMBER('unread count after a second delete', u, 0);
end^

/* A forced soft delete by the synchronizator, then its delete for good, which
   finds the counts taken already. */
execute block
as
declare b2 bigint;
declare was char(1);
declare deleted bigint;
declare parent_version bigint;
declare n integer;
declare c integer;
begin
  select OBJECT_VERSION from OBJECT where ID = x'000000000000000000000000000000B2' into :b2;
  execute procedure DELETE_MESSAGE(null, x'000000000000000000000000000000B2', 'T', 456)
    returning_values :was, :deleted, :parent_version;
  execute procedure CHECK_TEXT('forced delete: not soft-deleted before', was, 'F');
  execute procedure CHECK_NUMBER('forced delete from any folder', deleted, b2);
  select count(*) from OBJECT where OBJECT_VERSION = :b2 and IS_VISIBLE = 'T' and SOFTDELETED = 'T'
    and SOFTDELETE_TIME = 456
    into :n;
  execute procedure CHECK_NUMBER('forced soft delete', n, 1);
  select CONTENT_COUNT from COUNTS_OF(x'000000000000000000000000000000A1') into :c;
  execute procedure CHECK_NUMBER('content count after the forced delete', c, 0);

  execute procedure DELETE_MESSAGE(x'000000000000000000000000000000A1', x'000000000000000000000000000000B2', 'F', null)
    returning_values :was, :deleted, :parent_version;
  if (current_role = 'CLIENT') then
    execute procedure CHECK_TRUE('a client sees the soft-deleted message no more', deleted is null);
  else
  begin
    execute procedure CHECK_TEXT('soft-deleted before', was, 'T');
    execute procedure CHECK_NUMBER('deleted for good', deleted, b2);
    select count(*) from OBJECT where OBJECT_VERSION = :b2 and IS_VISIBLE = 'F' into :n;
    execute procedure CHECK_NUMBER('out of view', n, 1);
  end
  select CONTENT_COUNT from COUNTS_OF(x'000000000000000000000000000000A1') into :c;
  execute procedure CHECK_NUMBER('content count taken once', c, 0);
end^

/* Undeleting a message of a soft-deleted folder brings the folder back first;
   only the synchronizator may undelete. */
execute block
as
declare v bigint;
declare sub bigint;
declare b4 bigint;
declare creation_time bigint;
declare code integer;
declare sync_never char(1);
declare was char(1);
declare deleted bigint;
declare parent_version bigint;
declare content_delta integer;
declare unread_delta integer;
declare assoc_delta integer;
declare undeleted_id char(16) character set octets;
declare undeleted_version bigint;
declare rows_seen integer;
declare refused integer;
declare c integer;
declare u integer;
begin
  execute procedure CREATE_FOLDER(x'000000000000000000000000000000A2', x'000000000000000000000000000000A1', 'Sub', 1, 'F')
    returning_values :code, :sub, :creation_time, :sync_never;
  execute procedure NEW_MESSAGE(x'000000000000000000000000000000B4', x'000000000000000000000000000000A2', 'me', 0)
    returning_values :b4;
  execute procedure DELETE_MESSAGE(x'000000000000000000000000000000A2', x'000000000000000000000000000000B4', 'T', 1)
    returning_values :was, :deleted, :parent_version;
  execute procedure DELETE_VISIBLE_OBJECT(x'000000000000000000000000000000A2', 'T', 2)
    returning_values :was, :deleted, :parent_version, :content_delta, :unread_delta, :assoc_delta;
  execute procedure CHECK_NUMBER('soft-deleted folder', deleted, sub);
  select CONTENT_COUNT, UNREAD_COUNT from COUNTS_OF(x'000000000000000000000000000000A2') into :c, :u;
  execute procedure CHECK_NUMBER('counts of the soft-deleted folder', c + u, 0);

  refused = 0;
  if (current_role = 'CLIENT') then
  begin
    begin
      for select UNDELETED_ID from UNDELETE_OBJECT(x'000000000000000000000000000000B4') into :undeleted_id do
        refused = -1;
      when exception EX_DENY do refused = 1;
    end
    execute procedure CHECK_NUMBER('a client may not undelete', refused, 1);
    exit;
  end

  rows_seen = 0;
  for select UNDELETED_ID, UNDELETED_VERSION, PARENT_VERSION, CONTENT_DELTA, UNREAD_DELTA, ASSOC_DELTA
      from UNDELETE_OBJECT(x'000000000000000000000000000000B4')
      into :undeleted_id, :undeleted_version, :parent_version, :content_delta, :unread_delta, :assoc_delta
  do
  begin
    rows_seen = rows_seen + 1;
    if (rows_seen = 1) then
    begin
      execute procedure CHECK_BYTES('the folder comes back first', undeleted_id, x'000000000000000000000000000000A2');
      execute procedure CHECK_NUMBER('folder version', undeleted_version, sub);
      execute procedure CHECK_NUMBER('a folder brings no count', content_delta + unread_delta + assoc_delta, 0);
    end
    else
    begin
      execute procedure CHECK_BYTES('then the message', undeleted_id, x'000000000000000000000000000000B4');
      execute procedure CHECK_NUMBER('message version', undeleted_version, b4);
      execute procedure CHECK_NUMBER('in its folder', parent_version, sub);
      execute procedure CHECK_NUMBER('content delta', content_delta, 1);
      execute procedure CHECK_NUMBER('unread delta', unread_delta, 1);
    end
  end
  execute procedure CHECK_NUMBER('undeleted objects', rows_seen, 2);
  select CONTENT_COUNT, UNREAD_COUNT from COUNTS_OF(x'000000000000000000000000000000A2') into :c, :u;
  execute procedure CHECK_NUMBER('content count back', c, 1);
  execute procedure CHECK_NUMBER('unread count back', u, 1);
  select count(*) from OBJECT where ID in (x'000000000000000000000000000000A2', x'000000000000000000000000000000B4')
    and SOFTDELETED = 'F' and SOFTDELETE_TIME is null
    into :rows_seen;
  execute procedure CHECK_NUMBER('both not soft-deleted', rows_seen, 2);

  rows_seen = 0;
  for select UNDELETED_ID from UNDELETE_OBJECT(x'000000000000000000000000000000B4') into :undeleted_id do
    rows_seen = rows_seen + 1;
  execute procedure CHECK_NUMBER('nothing to undelete', rows_seen, 0);
  refused = 0;
  begin
    for select UNDELETED_ID from UNDELETE_OBJECT(x'000000000000000000000000000000EE') into :undeleted_id do
      refused = -1;
    when exception EX_NO_PROPERTY do refused = 1;
  end
  execute procedure CHECK_NUMBER('an unknown id', refused, 1);
end^

/* Deleting a folder: refused while it holds what the caller keeps, else one
   row per deleted object, the deepest first, and its search results gone. A
   client's delete of a folder that is never synchronized is for good. */
execute block
as
declare code integer;
declare sub2 bigint;
declare sub3 bigint;
declare b5 bigint;
declare b6 bigint;
declare local_version bigint;
declare creation_time bigint;
declare sync_never char(1);
declare error_code integer;
declare was char(1);
declare deleted bigint;
declare rows_seen integer;
declare versions varchar(200);
declare n integer;
begin
  execute procedure CREATE_FOLDER(x'000000000000000000000000000000A3', x'000000000000000000000000000000A1', 'Sub2', 1, 'F')
    returning_values :code, :sub2, :creation_time, :sync_never;
  execute procedure CREATE_FOLDER(x'000000000000000000000000000000A5', x'000000000000000000000000000000A3', 'Sub3', 1, 'F')
    returning_values :code, :sub3, :creation_time, :sync_never;
  execute procedure NEW_MESSAGE(x'000000000000000000000000000000B5', x'000000000000000000000000000000A3', 'me', 0)
    returning_values :b5;
  insert into SEARCH_RESULTS (FOLDER_ID, PARENT_ID, RESULT_ID, UNREAD)
    values (x'000000000000000000000000000000A3', x'000000000000000000000000000000A1', x'000000000000000000000000000000B5', 'T');

  rows_seen = 0;
  for select ERROR_CODE from DELETE_FOLDER(x'000000000000000000000000000000A4', x'000000000000000000000000000000A3', 'T', 'T')
      into :error_code
  do
    rows_seen = rows_seen + 1;
  execute procedure CHECK_NUMBER('not a subfolder of the given parent', rows_seen, 0);
  versions = '';
  for select ERROR_CODE, DEL_OBJECT_VERSION
      from DELETE_FOLDER(x'000000000000000000000000000000A1', x'000000000000000000000000000000A3', 'F', 'T')
      into :error_code, :deleted
  do
    versions = versions || error_code || coalesce(deleted, ' ');
  execute procedure CHECK_TEXT('subfolders kept: one row of error 1', versions, '1 ');
  versions = '';
  for select ERROR_CODE, DEL_OBJECT_VERSION
      from DELETE_FOLDER(x'000000000000000000000000000000A1', x'000000000000000000000000000000A3', 'T', 'F')
      into :error_code, :deleted
  do
    versions = versions || error_code || coalesce(deleted, ' ');
  execute procedure CHECK_TEXT('messages kept: one row of error 2', versions, '2 ');
  select count(*) from OBJECT_VISIBLE_VIEW where ID in (x'000000000000000000000000000000A3', x'000000000000000000000000000000A5',
                                                       x'000000000000000000000000000000B5')
    into :n;
  execute procedure CHECK_NUMBER('nothing deleted on refusal', n, 3);

  versions = '';
  for select ERROR_CODE, DEL_WAS_SOFTDELETED, DEL_OBJECT_VERSION
      from DELETE_FOLDER(x'000000000000000000000000000000A1', x'000000000000000000000000000000A3', 'T', 'T')
      into :error_code, :was, :deleted
  do
  begin
    execute procedure CHECK_TRUE('a deleted object per row', error_code is null and was = 'F');
    versions = versions || trim(iif(deleted = sub3, 'sub3', iif(deleted = b5, 'b5', iif(deleted = sub2, 'sub2', '?')))) || ' ';
  end
  execute procedure CHECK_TEXT('deleted depth first', versions, 'sub3 b5 sub2 ');
  select count(*) from OBJECT_VISIBLE_VIEW where ID in (x'000000000000000000000000000000A3', x'000000000000000000000000000000A5',
                                                       x'000000000000000000000000000000B5')
    into :n;
  execute procedure CHECK_NUMBER('gone from view', n, 0);
  select count(*) from OBJECT where OBJECT_VERSION in (:sub2, :sub3, :b5) and SOFTDELETED = 'T'
    and IS_VISIBLE = iif(current_role = 'CLIENT', 'T', 'F')
    into :n;
  execute procedure CHECK_NUMBER('soft for a client, for good for the synchronizator', n, 3);
  select count(*) from SEARCH_RESULTS where FOLDER_ID = x'000000000000000000000000000000A3' into :n;
  execute procedure CHECK_NUMBER('search results removed', n, 0);

  execute procedure NEW_MESSAGE(x'000000000000000000000000000000B6', x'000000000000000000000000000000A4', 'me', 1)
    returning_values :b6;
  select OBJECT_VERSION from OBJECT where ID = x'000000000000000000000000000000A4' into :local_version;
  for select ERROR_CODE, DEL_WAS_SOFTDELETED, DEL_OBJECT_VERSION
      from DELETE_FOLDER(x'000000000000000000000000000000A2', x'000000000000000000000000000000A4', 'T', 'T')
      into :error_code, :was, :deleted
  do
    execute procedure CHECK_TRUE('Local is not below Sub', false);
  rows_seen = 0;
  for select DEL_OBJECT_VERSION
      from DELETE_FOLDER(x'00000000000000000000000000000002', x'000000000000000000000000000000A4', 'T', 'T')
      into :deleted
  do
    rows_seen = rows_seen + 1;
  execute procedure CHECK_NUMBER('Local and its message deleted', rows_seen, 2);
  select count(*) from OBJECT where OBJECT_VERSION = :local_version and IS_VISIBLE = 'F' into :n;
  execute procedure CHECK_NUMBER('the never-synchronized folder goes for good', n, 1);
  select count(*) from OBJECT where OBJECT_VERSION = :b6 and SOFTDELETED = 'T'
    and IS_VISIBLE = iif(current_role = 'CLIENT', 'T', 'F')
    into :n;
  execute procedure CHECK_NUMBER('its message deleted by the role''s rule', n, 1);
end^

/* Emptying the Inbox keeps its associated message unless asked. */
execute block
as
declare v bigint;
declare was char(1);
declare deleted bigint;
declare rows_seen integer;
declare n integer;
declare c integer;
declare s integer;
begin
  execute procedure NEW_MESSAGE(x'000000000000000000000000000000B7', x'000000000000000000000000000000A1', 'me', 0)
    returning_values :v;
  /* For the synchronizator the undeleted Sub (...A2) with its message is
     there too; a client does not see it. */
  rows_seen = 0;
  n = 0;
  for select DEL_WAS_SOFTDELETED, DEL_OBJECT_VERSION from EMPTY_FOLDER(x'000000000000000000000000000000A1', 'F')
      into :was, :deleted
  do
  begin
    rows_seen = rows_seen + 1;
    if (deleted = v) then
      n = n + 1;
  end
  execute procedure CHECK_NUMBER('the new message is emptied', n, 1);
  execute procedure CHECK_NUMBER('objects emptied', rows_seen, iif(current_role = 'CLIENT', 1, 3));
  select CONTENT_COUNT, ASSOC_COUNT from COUNTS_OF(x'000000000000000000000000000000A1') into :c, :s;
  execute procedure CHECK_NUMBER('no content left', c, 0);
  execute procedure CHECK_NUMBER('the associated message stays', s, 1);
  rows_seen = 0;
  for select DEL_OBJECT_VERSION from EMPTY_FOLDER(x'000000000000000000000000000000A1', 'T') into :deleted do
    rows_seen = rows_seen + 1;
  execute procedure CHECK_NUMBER('the associated message goes when asked', rows_seen, 1);
  select ASSOC_COUNT from COUNTS_OF(x'000000000000000000000000000000A1') into :s;
  execute procedure CHECK_NUMBER('associated count', s, 0);
  select count(*) from OBJECT_VISIBLE_VIEW where ID = x'000000000000000000000000000000A1' into :n;
  execute procedure CHECK_NUMBER('the folder itself stays', n, 1);
end^

/* Only the types that can be deleted are. */
execute block
as
declare refused integer;
declare was char(1);
declare deleted bigint;
declare parent_version bigint;
declare content_delta integer;
declare unread_delta integer;
declare assoc_delta integer;
declare v bigint;
declare n bigint;
declare id char(16) character set octets;
begin
  execute procedure CREATE_SHADOW_MESSAGE(x'000000000000000000000000000000B8', x'000000000000000000000000000000A1', 'me')
    returning_values :v, :n;
  execute procedure CREATE_SHADOW_ATTACH(x'000000000000000000000000000000C8', x'000000000000000000000000000000B8')
    returning_values :deleted, :n;
  execute procedure ATTACH_MESSAGE_SUBOBJECT(:v, :deleted);
  execute procedure SAVE_NEW_MESSAGE(:v, x'000000000000000000000000000000A1')
    returning_values :n, :id, :was, :content_delta, :unread_delta, :assoc_delta, :n;
  refused = 0;
  begin
    execute procedure DELETE_VISIBLE_OBJECT(x'000000000000000000000000000000C8', 'F', null)
      returning_values :was, :deleted, :parent_version, :content_delta, :unread_delta, :assoc_delta;
    when exception EX_ARGUMENT do refused = 1;
  end
  execute procedure CHECK_NUMBER('an attachment is not deleted alone', refused, 1);

  /* DELETE_SINGLE_MESSAGE takes the version out of view whatever the role. */
  execute procedure DELETE_SINGLE_MESSAGE(:v);
  select count(*) from OBJECT where ID in (x'000000000000000000000000000000B8', x'000000000000000000000000000000C8')
    and IS_VISIBLE = 'F' and SOFTDELETED = iif(ID = x'000000000000000000000000000000B8', 'T', 'F')
    and DELETION_TIME is not null
    into :n;
  execute procedure CHECK_NUMBER('single message and its attachment out of view', n, 2);
end^

set term ; ^
