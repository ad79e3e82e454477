/* Store database procedures that remove rows for good: the clean-up of
   versions taken out of view, and the aging that drops the attachments or
   the bodies of old messages from the cache. Each removed row is reported
   with the bytes its values held, measured before its removal, so that the
   callers count what a compaction can reclaim.

   An aged message keeps its headers: PR_NAMED_MSG_VERSION (0xAF04) 0 tells
   the synchronizator that its content is no longer the server's, and
   PR_NAMED_MESSAGE_IS_HEADERS (0xAF0F) 1 that a body preview at most is
   left. These values are the cache's own state, not a client's change, so
   they are written with flags 0. */

set term ^ ;

/* Removes a row and, first, everything below it, visible or not. */
create procedure HARD_DELETE_SUBOBJECTS_TREE (OBJECT_VERSION T_OBJECT_VERSION_ID)
returns (DELETED_VERSION T_OBJECT_VERSION_ID, DELETED_SIZE bigint)
as
declare variable child_version T_OBJECT_VERSION_ID;
begin
  for select OBJECT_VERSION from OBJECT
      where PARENT_VERSION = :OBJECT_VERSION and OBJECT_VERSION <> :OBJECT_VERSION
      order by OBJECT_VERSION
      into :child_version
  do
    for select DELETED_VERSION, DELETED_SIZE from HARD_DELETE_SUBOBJECTS_TREE(:child_version)
        into :DELETED_VERSION, :DELETED_SIZE
    do
      suspend;
  execute procedure GET_OBJECT_PROPERTY_BYTES(:OBJECT_VERSION) returning_values :DELETED_SIZE;
  delete from OBJECT where OBJECT_VERSION = :OBJECT_VERSION;
  if (row_count > 0) then
  begin
    DELETED_VERSION = OBJECT_VERSION;
    suspend;
  end
end^

/* Removes the versions of an object that were taken out of view (old
   versions replaced by a save, deleted messages, detached sub-objects,
   shadows never saved), with what hangs below them. */
create procedure PERFORM_CLEANUP_FOR (OBJECT_ID T_OBJECT_ID)
returns (DEL_OBJECT_VERSION T_OBJECT_VERSION_ID, DEL_SIZE bigint)
as
declare variable invisible_version T_OBJECT_VERSION_ID;
begin
  for select OBJECT_VERSION from OBJECT
      where ID = :OBJECT_ID and IS_VISIBLE = 'F' and OBJECT_TYPE in ('me', 'am', 'at', 'em')
      order by OBJECT_VERSION
      into :invisible_version
  do
    for select DELETED_VERSION, DELETED_SIZE from HARD_DELETE_SUBOBJECTS_TREE(:invisible_version)
        into :DEL_OBJECT_VERSION, :DEL_SIZE
    do
      suspend;
end^

/* Drops the attachments and embedded messages of an old message. */
create procedure REM_MSG_SUBOBJECTS_DUE_AGING (MESSAGE_VERSION T_OBJECT_VERSION_ID)
as
begin
  update or insert into PROPERTY (OBJECT_VERSION, PROP_ID, MV_INDEX, PROP_TYPE, FLAGS,
                                  NUMBER, REAL_NUMBER, STRING, LONG_STRING, BINARY, LONG_BINARY)
    values (:MESSAGE_VERSION, 0xAF04 - 0x10000, 0, 3, 0, 0, null, null, null, null, null)
    matching (OBJECT_VERSION, PROP_ID, MV_INDEX);
  update or insert into PROPERTY (OBJECT_VERSION, PROP_ID, MV_INDEX, PROP_TYPE, FLAGS,
                                  NUMBER, REAL_NUMBER, STRING, LONG_STRING, BINARY, LONG_BINARY)
    values (:MESSAGE_VERSION, 0xAF0F - 0x10000, 0, 3, 0, 1, null, null, null, null, null)
    matching (OBJECT_VERSION, PROP_ID, MV_INDEX);
  execute procedure DETACH_MESSAGE_SUBOBJECTS(:MESSAGE_VERSION);
end^

/* Evicts the body of an old message: PR_BODY (0x1000) is cut to a preview of
   128 characters, PR_HTML (0x1013) and PR_RTF_COMPRESSED (0x1009) go, and its
   sub-objects are removed at once; one row per removed row. The message is
   marked as having changed sub-objects only when it had some. */
create procedure REM_MSG_BODY_DUE_AGING (MESSAGE_VERSION T_OBJECT_VERSION_ID)
returns (DELETED_VERSION T_OBJECT_VERSION_ID, FREED_SIZE bigint)
as
declare variable child_version T_OBJECT_VERSION_ID;
declare variable changed bigint;
begin
  update PROPERTY
    set STRING = iif(STRING is not null, substring(STRING from 1 for 128),
                     cast(substring(LONG_STRING from 1 for 128) as varchar(128) character set utf8)),
        LONG_STRING = null
    where OBJECT_VERSION = :MESSAGE_VERSION and PROP_ID = 0x1000 and MV_INDEX = 0;
  delete from PROPERTY where OBJECT_VERSION = :MESSAGE_VERSION and PROP_ID in (0x1013, 0x1009);
  update or insert into PROPERTY (OBJECT_VERSION, PROP_ID, MV_INDEX, PROP_TYPE, FLAGS,
                                  NUMBER, REAL_NUMBER, STRING, LONG_STRING, BINARY, LONG_BINARY)
    values (:MESSAGE_VERSION, 0xAF04 - 0x10000, 0, 3, 0, 0, null, null, null, null, null)
    matching (OBJECT_VERSION, PROP_ID, MV_INDEX);
  update or insert into PROPERTY (OBJECT_VERSION, PROP_ID, MV_INDEX, PROP_TYPE, FLAGS,
                                  NUMBER, REAL_NUMBER, STRING, LONG_STRING, BINARY, LONG_BINARY)
    values (:MESSAGE_VERSION, 0xAF0F - 0x10000, 0, 3, 0, 1, null, null, null, null, null)
    matching (OBJECT_VERSION, PROP_ID, MV_INDEX);
  if (exists(select 1 from OBJECT
               where PARENT_VERSION = :MESSAGE_VERSION and IS_VISIBLE = 'T' and OBJECT_VERSION <> :MESSAGE_VERSION)) then
    execute procedure MARK_CHILDREN_CHANGED(:MESSAGE_VERSION) returning_values :changed;
  for select OBJECT_VERSION from OBJECT
      where PARENT_VERSION = :MESSAGE_VERSION and IS_VISIBLE = 'T' and OBJECT_VERSION <> :MESSAGE_VERSION
      order by OBJECT_VERSION
      into :child_version
  do
    for select DELETED_VERSION, DELETED_SIZE from HARD_DELETE_SUBOBJECTS_TREE(:child_version)
        into :DELETED_VERSION, :FREED_SIZE
    do
      suspend;
end^

set term ; ^
