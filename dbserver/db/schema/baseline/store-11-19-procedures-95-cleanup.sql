/* Store database procedures of procedures version 19 that remove rows for
   good: the clean-up of versions taken out of view, and the aging that drops
   the attachments of old messages from the cache.

   An aged message keeps its headers: PR_NAMED_MSG_VERSION (0xAF04) 0 tells
   the synchronizator that its content is no longer the server's, and
   PR_NAMED_MESSAGE_IS_HEADERS (0xAF0F) 1 that a body preview at most is
   left. These values are the cache's own state, not a client's change, so
   they are written with flags 0. */

set term ^ ;


/* Removes the versions of an object that were taken out of view, with what
   hangs below them. */
create procedure PERFORM_CLEANUP_FOR (OBJECT_ID T_OBJECT_ID)
returns (DEL_OBJECT_VERSION T_OBJECT_VERSION_ID)
as
begin
  for select OBJECT_VERSION from OBJECT
      where ID = :OBJECT_ID and IS_VISIBLE = 'F' and OBJECT_TYPE in ('me', 'am', 'at', 'em')
      order by OBJECT_VERSION
      into :DEL_OBJECT_VERSION
  do
  begin
    delete from OBJECT where OBJECT_VERSION = :DEL_OBJECT_VERSION;
    suspend;
  end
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


set term ; ^
