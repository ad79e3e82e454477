-- Partial folder content synchronization: soft deletion keeps its time, undeletion
-- brings soft-deleted parents back.
execute block as
begin
  if (not exists(select 1 from RDB$RELATION_FIELDS
                 where RDB$RELATION_NAME = 'OBJECT' and RDB$FIELD_NAME = 'SOFTDELETE_TIME')) then
    execute statement 'alter table OBJECT add SOFTDELETE_TIME T_NUMBER';
end^
commit^
create or alter view OBJECT_ALL_VIEW as
  select * from object where (current_role != 'CLIENT' or softdeleted = 'F')^

create or alter view OBJECT_VISIBLE_VIEW as
  select * from object where (is_visible = 'T') and (current_role != 'CLIENT' or softdeleted = 'F')^
create or alter procedure COPY_TO_SHADOW_OBJECT (SOURCE_VERSION T_OBJECT_VERSION_ID)
returns (NEW_OBJECT_VERSION T_OBJECT_VERSION_ID)
as
begin
  if (not exists(select 1 from OBJECT where OBJECT_VERSION = :SOURCE_VERSION and DELETION_TIME is null)) then
    exception EX_OBJECT_DELETED;
  execute procedure GET_NEXT_OBJECT_VERSION returning_values :NEW_OBJECT_VERSION;
  insert into OBJECT (OBJECT_VERSION, ID, OBJECT_TYPE, PARENT_VERSION, IS_NEW, NESTED_CHANGED, SOFTDELETED,
                      IS_VISIBLE, UNREAD, DELETION_TIME, DELIVERY_TIME, PROPS_CHANGED, HAS_MOVED, IPM_LOCATION,
                      X0037001F, LONG_X0037001F, FLAGS_X0037001F,
                      X0E04001F, LONG_X0E04001F, FLAGS_X0E04001F,
                      X0E03001F, LONG_X0E03001F, FLAGS_X0E03001F,
                      X0C1F001F, LONG_X0C1F001F, FLAGS_X0C1F001F,
                      X0C1A001F, LONG_X0C1A001F, FLAGS_X0C1A001F,
                      X0065001F, LONG_X0065001F, FLAGS_X0065001F,
                      X0042001F, LONG_X0042001F, FLAGS_X0042001F,
                      SOFTDELETE_TIME)
    select :NEW_OBJECT_VERSION, ID, OBJECT_TYPE, PARENT_VERSION, IS_NEW, NESTED_CHANGED, SOFTDELETED,
           'F', UNREAD, null, DELIVERY_TIME, PROPS_CHANGED, HAS_MOVED, IPM_LOCATION,
           X0037001F, LONG_X0037001F, FLAGS_X0037001F,
           X0E04001F, LONG_X0E04001F, FLAGS_X0E04001F,
           X0E03001F, LONG_X0E03001F, FLAGS_X0E03001F,
           X0C1F001F, LONG_X0C1F001F, FLAGS_X0C1F001F,
           X0C1A001F, LONG_X0C1A001F, FLAGS_X0C1A001F,
           X0065001F, LONG_X0065001F, FLAGS_X0065001F,
           X0042001F, LONG_X0042001F, FLAGS_X0042001F,
           SOFTDELETE_TIME
      from OBJECT
      where OBJECT_VERSION = :SOURCE_VERSION;
  execute procedure COPY_PROPERTIES_TO_SHADOW(:SOURCE_VERSION, :NEW_OBJECT_VERSION);
  execute procedure COPY_RECIPIENTS(:SOURCE_VERSION, :NEW_OBJECT_VERSION);
end^
create or alter procedure DELETE_VISIBLE_OBJECT (
  OBJECT_ID T_OBJECT_ID,
  FORCE_SOFTDELETE T_BOOLEAN,
  SOFTDELETE_TIME T_NUMBER)
returns (
  DEL_WAS_SOFTDELETED type of T_BOOLEAN,
  DEL_OBJECT_VERSION T_OBJECT_VERSION_ID,
  PARENT_VERSION T_OBJECT_VERSION_ID,
  CONTENT_DELTA integer,
  UNREAD_DELTA integer,
  ASSOC_DELTA integer)
as
declare variable object_type type of T_OBJECT_TYPE;
declare variable unread type of T_BOOLEAN;
declare variable parent_type type of T_OBJECT_TYPE;
declare variable local_folder type of T_BOOLEAN;
declare variable child_version T_OBJECT_VERSION_ID;
declare variable child_type type of T_OBJECT_TYPE;
begin
  DEL_OBJECT_VERSION = null;
  select first 1 OBJECT_VERSION, OBJECT_TYPE, SOFTDELETED, UNREAD, PARENT_VERSION, PARENT_TYPE
    from OBJECT_WITH_PARENT_VIEW
    where ID = :OBJECT_ID
    into :DEL_OBJECT_VERSION, :object_type, :DEL_WAS_SOFTDELETED, :unread, :PARENT_VERSION, :parent_type;
  if (DEL_OBJECT_VERSION is null) then
    exit;
  if (object_type not in ('st', 'fo', 'me', 'am')) then
    exception EX_ARGUMENT;

  local_folder = 'F';
  if (current_role = 'CLIENT' and object_type = 'fo'
      and exists(select 1 from PROPERTY_BY_VERSION_BARE_VIEW
                   where OBJECT_VERSION = :DEL_OBJECT_VERSION and PROP_ID = 0xAF0D - 0x10000
                     and MV_INDEX = 0 and NUMBER <> 0)) then
    local_folder = 'T';

  if (FORCE_SOFTDELETE = 'T' or (current_role = 'CLIENT' and local_folder = 'F')) then
    update OBJECT set SOFTDELETED = 'T', SOFTDELETE_TIME = :SOFTDELETE_TIME
      where OBJECT_VERSION = :DEL_OBJECT_VERSION;
  else
  begin
    if (object_type in ('me', 'am')) then
      for select OBJECT_VERSION, OBJECT_TYPE from OBJECT
          where PARENT_VERSION = :DEL_OBJECT_VERSION and IS_VISIBLE = 'T'
          order by OBJECT_VERSION
          into :child_version, :child_type
      do
        execute procedure DETACH_SUBOBJECTS_TREE(:child_version, :child_type);
    update OBJECT set IS_VISIBLE = 'F', SOFTDELETED = 'T', DELETION_TIME = current_timestamp
      where OBJECT_VERSION = :DEL_OBJECT_VERSION;
  end

  CONTENT_DELTA = 0;
  UNREAD_DELTA = 0;
  ASSOC_DELTA = 0;
  if (DEL_WAS_SOFTDELETED = 'F' and parent_type = 'fo') then
    execute procedure CHANGE_CONTENT_COUNT(:PARENT_VERSION, :object_type, :unread, -1)
      returning_values :CONTENT_DELTA, :UNREAD_DELTA, :ASSOC_DELTA;
end^
create or alter procedure DELETE_VISIBLE_SUBTREE (OBJECT_ID T_OBJECT_ID)
returns (DEL_WAS_SOFTDELETED type of T_BOOLEAN, DEL_OBJECT_VERSION T_OBJECT_VERSION_ID)
as
declare variable own_version T_OBJECT_VERSION_ID;
declare variable child_id T_OBJECT_ID;
declare variable child_type type of T_OBJECT_TYPE;
declare variable parent_version T_OBJECT_VERSION_ID;
declare variable content_delta integer;
declare variable unread_delta integer;
declare variable assoc_delta integer;
begin
  own_version = null;
  select first 1 OBJECT_VERSION from OBJECT_VISIBLE_VIEW where ID = :OBJECT_ID into :own_version;
  if (own_version is null) then
    exit;
  for select ID, OBJECT_TYPE from OBJECT_VISIBLE_VIEW
      where PARENT_VERSION = :own_version and OBJECT_VERSION <> :own_version
        and OBJECT_TYPE in ('fo', 'me', 'am')
      order by OBJECT_VERSION
      into :child_id, :child_type
  do
  begin
    if (child_type = 'fo') then
      for select DEL_WAS_SOFTDELETED, DEL_OBJECT_VERSION from DELETE_VISIBLE_SUBTREE(:child_id)
          into :DEL_WAS_SOFTDELETED, :DEL_OBJECT_VERSION
      do
        suspend;
    else
    begin
      execute procedure DELETE_VISIBLE_OBJECT(:child_id, 'F', null)
        returning_values :DEL_WAS_SOFTDELETED, :DEL_OBJECT_VERSION, :parent_version,
                         :content_delta, :unread_delta, :assoc_delta;
      if (DEL_OBJECT_VERSION is not null) then
        suspend;
    end
  end
  execute procedure DELETE_VISIBLE_OBJECT(:OBJECT_ID, 'F', null)
    returning_values :DEL_WAS_SOFTDELETED, :DEL_OBJECT_VERSION, :parent_version,
                     :content_delta, :unread_delta, :assoc_delta;
  if (DEL_OBJECT_VERSION is not null) then
    suspend;
end^
create or alter procedure DELETE_MESSAGE (
  FOLDER_ID T_OBJECT_ID,
  MESSAGE_ID T_OBJECT_ID,
  FORCE_SOFTDELETE T_BOOLEAN,
  SOFTDELETE_TIME T_NUMBER)
returns (
  DEL_WAS_SOFTDELETED type of T_BOOLEAN,
  DEL_OBJECT_VERSION T_OBJECT_VERSION_ID,
  PARENT_VERSION T_OBJECT_VERSION_ID)
as
declare variable in_folder type of T_BOOLEAN;
declare variable real_parent_id T_OBJECT_ID;
declare variable content_delta integer;
declare variable unread_delta integer;
declare variable assoc_delta integer;
declare variable updated type of T_BOOLEAN;
begin
  execute procedure MESSAGE_IS_CHILD_OF_FOLDER(:MESSAGE_ID, :FOLDER_ID) returning_values :in_folder, :real_parent_id;
  if (in_folder = 'F') then
    exit;
  execute procedure DELETE_VISIBLE_OBJECT(:MESSAGE_ID, :FORCE_SOFTDELETE, :SOFTDELETE_TIME)
    returning_values :DEL_WAS_SOFTDELETED, :DEL_OBJECT_VERSION, :PARENT_VERSION,
                     :content_delta, :unread_delta, :assoc_delta;
  if (DEL_OBJECT_VERSION is not null and mod(gen_id(GEN_EVENT_ID, 1), 100) = 0) then
    execute procedure UPDATE_STATISTICS returning_values :updated;
end^
create or alter procedure MOVE_OR_COPY_MESSAGE (
  MOVE char(1) character set ascii,
  MESSAGE_ID T_OBJECT_ID,
  FOLDER_ID T_OBJECT_ID,
  DST_FOLDER_ID T_OBJECT_ID)
returns (
  RESULT_CODE integer,
  MC_SRC_PARENT_ID T_OBJECT_ID,
  MC_SRC_OBJECT_ID T_OBJECT_ID,
  MC_DST_PARENT_ID T_OBJECT_ID,
  MC_DST_OBJECT_ID T_OBJECT_ID,
  SRC_FOLDER_VERSION T_OBJECT_VERSION_ID,
  DST_FOLDER_VERSION T_OBJECT_VERSION_ID)
as
declare variable in_folder type of T_BOOLEAN;
declare variable src_sync_never type of T_BOOLEAN;
declare variable dst_sync_never type of T_BOOLEAN;
declare variable was_softdeleted type of T_BOOLEAN;
declare variable deleted_version T_OBJECT_VERSION_ID;
declare variable deleted_parent_version T_OBJECT_VERSION_ID;
declare variable content_delta integer;
declare variable unread_delta integer;
declare variable assoc_delta integer;
begin
  if (MOVE is null or MOVE not in ('T', 'F')) then
    exception EX_ARGUMENT;
  execute procedure MESSAGE_IS_CHILD_OF_FOLDER(:MESSAGE_ID, :FOLDER_ID) returning_values :in_folder, :MC_SRC_PARENT_ID;
  if (in_folder = 'F') then
  begin
    RESULT_CODE = 1;
    MC_SRC_PARENT_ID = null;
    exit;
  end
  MC_SRC_OBJECT_ID = MESSAGE_ID;
  RESULT_CODE = 0;
  if (MOVE = 'T' and MC_SRC_PARENT_ID = DST_FOLDER_ID) then
    exit;
  if (not exists(select 1 from OBJECT_VISIBLE_VIEW where ID = :DST_FOLDER_ID and OBJECT_TYPE = 'fo')) then
    exception EX_OBJECT_DELETED;
  select first 1 OBJECT_VERSION from OBJECT_VISIBLE_VIEW where ID = :MC_SRC_PARENT_ID into :SRC_FOLDER_VERSION;
  MC_DST_PARENT_ID = DST_FOLDER_ID;

  src_sync_never = 'F';
  dst_sync_never = 'F';
  if (MOVE = 'T') then
    execute procedure FOLDERS_NEVER_SYNC(:MC_SRC_PARENT_ID, :DST_FOLDER_ID) returning_values :src_sync_never, :dst_sync_never;
  if (MOVE = 'T' and not (src_sync_never = 'F' and dst_sync_never = 'T')) then
  begin
    execute procedure DO_MOVE_MESSAGE(:MESSAGE_ID, :MC_SRC_PARENT_ID, :DST_FOLDER_ID)
      returning_values :SRC_FOLDER_VERSION, :DST_FOLDER_VERSION;
    MC_DST_OBJECT_ID = MESSAGE_ID;
  end
  else
  begin
    execute procedure DO_COPY_MESSAGE(:MESSAGE_ID, :DST_FOLDER_ID) returning_values :MC_DST_OBJECT_ID, :DST_FOLDER_VERSION;
    if (MOVE = 'T') then
    begin
      execute procedure DELETE_VISIBLE_OBJECT(:MESSAGE_ID, 'F', null)
        returning_values :was_softdeleted, :deleted_version, :deleted_parent_version,
                         :content_delta, :unread_delta, :assoc_delta;
      if (deleted_version is null) then
        RESULT_CODE = 3;
    end
  end
end^
create or alter procedure UNDELETE_OBJECT (OBJECT_ID T_OBJECT_ID)
returns (
  UNDELETED_ID T_OBJECT_ID,
  UNDELETED_VERSION T_OBJECT_VERSION_ID,
  PARENT_VERSION T_OBJECT_VERSION_ID,
  CONTENT_DELTA integer,
  UNREAD_DELTA integer,
  ASSOC_DELTA integer)
as
declare variable object_version T_OBJECT_VERSION_ID;
declare variable object_type type of T_OBJECT_TYPE;
declare variable softdeleted type of T_BOOLEAN;
declare variable unread type of T_BOOLEAN;
declare variable parent_of_object T_OBJECT_VERSION_ID;
declare variable parent_id T_OBJECT_ID;
declare variable parent_type type of T_OBJECT_TYPE;
declare variable parent_softdeleted type of T_BOOLEAN;
begin
  if (current_role = 'CLIENT') then
    exception EX_DENY;
  object_version = null;
  select first 1 OBJECT_VERSION, OBJECT_TYPE, SOFTDELETED, UNREAD, PARENT_VERSION
    from OBJECT where ID = :OBJECT_ID and IS_VISIBLE = 'T'
    into :object_version, :object_type, :softdeleted, :unread, :parent_of_object;
  if (object_version is null) then
    exception EX_NO_PROPERTY;
  if (softdeleted = 'F') then
    exit;
  parent_id = null;
  select ID, OBJECT_TYPE, SOFTDELETED from OBJECT where OBJECT_VERSION = :parent_of_object
    into :parent_id, :parent_type, :parent_softdeleted;
  if (parent_id is null) then
    exception EX_DB_CORRUPTED;
  if (parent_type <> 'fo') then
    exception EX_DENY;
  if (parent_softdeleted = 'T') then
    for select UNDELETED_ID, UNDELETED_VERSION, PARENT_VERSION, CONTENT_DELTA, UNREAD_DELTA, ASSOC_DELTA
        from UNDELETE_OBJECT(:parent_id)
        into :UNDELETED_ID, :UNDELETED_VERSION, :PARENT_VERSION, :CONTENT_DELTA, :UNREAD_DELTA, :ASSOC_DELTA
    do
      suspend;
  update OBJECT set SOFTDELETED = 'F', SOFTDELETE_TIME = null where OBJECT_VERSION = :object_version;
  execute procedure CHANGE_CONTENT_COUNT(:parent_of_object, :object_type, :unread, 1)
    returning_values :CONTENT_DELTA, :UNREAD_DELTA, :ASSOC_DELTA;
  UNDELETED_ID = OBJECT_ID;
  UNDELETED_VERSION = object_version;
  PARENT_VERSION = parent_of_object;
  suspend;
end^
alter table INFO alter VERSION_OF_TABLES set default '12'^
alter table INFO alter VERSION_OF_PROCEDURES set default '22'^
