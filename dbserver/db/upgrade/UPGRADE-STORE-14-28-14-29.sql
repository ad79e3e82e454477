-- Counted bytes are the bytes a compaction reclaims: evicted sub-objects are
-- removed at once and the clean-up reports what it frees.
create or alter procedure GET_OBJECT_PROPERTY_BYTES (OBJECT_VERSION T_OBJECT_VERSION_ID)
returns (PROPERTY_BYTES bigint)
as
declare variable inline_bytes bigint;
begin
  select coalesce(sum(coalesce(octet_length(STRING), 0) + coalesce(octet_length(LONG_STRING), 0)
                      + coalesce(octet_length(BINARY), 0) + coalesce(octet_length(LONG_BINARY), 0)), 0)
    from PROPERTY
    where OBJECT_VERSION = :OBJECT_VERSION
    into :PROPERTY_BYTES;
  inline_bytes = null;
  select coalesce(octet_length(X0037001F), 0) + coalesce(octet_length(LONG_X0037001F), 0)
         + coalesce(octet_length(X0E04001F), 0) + coalesce(octet_length(LONG_X0E04001F), 0)
         + coalesce(octet_length(X0E03001F), 0) + coalesce(octet_length(LONG_X0E03001F), 0)
         + coalesce(octet_length(X0C1F001F), 0) + coalesce(octet_length(LONG_X0C1F001F), 0)
         + coalesce(octet_length(X0C1A001F), 0) + coalesce(octet_length(LONG_X0C1A001F), 0)
         + coalesce(octet_length(X0065001F), 0) + coalesce(octet_length(LONG_X0065001F), 0)
         + coalesce(octet_length(X0042001F), 0) + coalesce(octet_length(LONG_X0042001F), 0)
    from OBJECT
    where OBJECT_VERSION = :OBJECT_VERSION
    into :inline_bytes;
  PROPERTY_BYTES = PROPERTY_BYTES + coalesce(inline_bytes, 0);
end^
create or alter procedure HARD_DELETE_SUBOBJECTS_TREE (OBJECT_VERSION T_OBJECT_VERSION_ID)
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
create or alter procedure REM_MSG_BODY_DUE_AGING (MESSAGE_VERSION T_OBJECT_VERSION_ID)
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
create or alter procedure PERFORM_CLEANUP_FOR (OBJECT_ID T_OBJECT_ID)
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
alter table INFO alter VERSION_OF_TABLES set default '14'^
alter table INFO alter VERSION_OF_PROCEDURES set default '29'^
