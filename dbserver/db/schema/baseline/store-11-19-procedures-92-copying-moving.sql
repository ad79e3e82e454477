/* Store database procedures: copying and moving messages and folders.

   A copy is a new object under a new GUID made by CREATE_VISIBLE_OBJECT, with
   the values a user may see (COPY_PROPERTIES), new for the synchronizator
   (IS_NEW 'T'), and its sub-objects copied the same way. A move re-parents the
   visible row; a client connection marks it moved (MARK_OBJECT_MOVED). Moving
   between a synchronized folder and one marked never-synchronize (0xAF0D) is
   done as a copy and a deletion of the source, so that the server learns of a
   deletion and the other side of a new object. The result rows name the
   source's parent and id and the destination's parent and id (MC_*), which
   the notifications are made from. */

set term ^ ;

create procedure COPY_SINGLE_VISIBLE_OBJECT (SOURCE_ID T_OBJECT_ID, DEST_PARENT_ID T_OBJECT_ID)
returns (DEST_ID T_OBJECT_ID, DEST_VERSION T_OBJECT_VERSION_ID, DEST_PARENT_VERSION T_OBJECT_VERSION_ID)
as
declare variable source_version T_OBJECT_VERSION_ID;
declare variable object_type type of T_OBJECT_TYPE;
declare variable softdeleted type of T_BOOLEAN;
declare variable unread type of T_BOOLEAN;
declare variable parent_type type of T_OBJECT_TYPE;
declare variable content_delta integer;
declare variable unread_delta integer;
declare variable assoc_delta integer;
declare variable s0037 T_STRING;
declare variable l0037 T_STRING_BLOB;
declare variable s0E04 T_STRING;
declare variable l0E04 T_STRING_BLOB;
declare variable s0E03 T_STRING;
declare variable l0E03 T_STRING_BLOB;
declare variable s0C1F T_STRING;
declare variable l0C1F T_STRING_BLOB;
declare variable s0C1A T_STRING;
declare variable l0C1A T_STRING_BLOB;
declare variable s0065 T_STRING;
declare variable l0065 T_STRING_BLOB;
declare variable s0042 T_STRING;
declare variable l0042 T_STRING_BLOB;
begin
  source_version = null;
  select first 1 OBJECT_VERSION, OBJECT_TYPE, SOFTDELETED, UNREAD,
         iif(bin_and(FLAGS_X0037001F, 2) = 0, X0037001F, null), iif(bin_and(FLAGS_X0037001F, 2) = 0, LONG_X0037001F, null),
         iif(bin_and(FLAGS_X0E04001F, 2) = 0, X0E04001F, null), iif(bin_and(FLAGS_X0E04001F, 2) = 0, LONG_X0E04001F, null),
         iif(bin_and(FLAGS_X0E03001F, 2) = 0, X0E03001F, null), iif(bin_and(FLAGS_X0E03001F, 2) = 0, LONG_X0E03001F, null),
         iif(bin_and(FLAGS_X0C1F001F, 2) = 0, X0C1F001F, null), iif(bin_and(FLAGS_X0C1F001F, 2) = 0, LONG_X0C1F001F, null),
         iif(bin_and(FLAGS_X0C1A001F, 2) = 0, X0C1A001F, null), iif(bin_and(FLAGS_X0C1A001F, 2) = 0, LONG_X0C1A001F, null),
         iif(bin_and(FLAGS_X0065001F, 2) = 0, X0065001F, null), iif(bin_and(FLAGS_X0065001F, 2) = 0, LONG_X0065001F, null),
         iif(bin_and(FLAGS_X0042001F, 2) = 0, X0042001F, null), iif(bin_and(FLAGS_X0042001F, 2) = 0, LONG_X0042001F, null)
    from OBJECT where ID = :SOURCE_ID and IS_VISIBLE = 'T'
    into :source_version, :object_type, :softdeleted, :unread,
         :s0037, :l0037, :s0E04, :l0E04, :s0E03, :l0E03, :s0C1F, :l0C1F, :s0C1A, :l0C1A,
         :s0065, :l0065, :s0042, :l0042;
  if (source_version is null or softdeleted = 'T') then
    exception EX_OBJECT_DELETED;

  DEST_ID = CREATE_GUID();
  execute procedure CREATE_VISIBLE_OBJECT(:DEST_ID, :DEST_PARENT_ID, :object_type) returning_values :DEST_VERSION;
  select o.PARENT_VERSION, p.OBJECT_TYPE from OBJECT o join OBJECT p on p.OBJECT_VERSION = o.PARENT_VERSION
    where o.OBJECT_VERSION = :DEST_VERSION
    into :DEST_PARENT_VERSION, :parent_type;
  /* Null flags take the writer's mark (OBJECT_BIU_PROPERTIES). */
  update OBJECT set UNREAD = :unread, IS_NEW = 'T',
      X0037001F = :s0037, LONG_X0037001F = :l0037, FLAGS_X0037001F = null,
      X0E04001F = :s0E04, LONG_X0E04001F = :l0E04, FLAGS_X0E04001F = null,
      X0E03001F = :s0E03, LONG_X0E03001F = :l0E03, FLAGS_X0E03001F = null,
      X0C1F001F = :s0C1F, LONG_X0C1F001F = :l0C1F, FLAGS_X0C1F001F = null,
      X0C1A001F = :s0C1A, LONG_X0C1A001F = :l0C1A, FLAGS_X0C1A001F = null,
      X0065001F = :s0065, LONG_X0065001F = :l0065, FLAGS_X0065001F = null,
      X0042001F = :s0042, LONG_X0042001F = :l0042, FLAGS_X0042001F = null
    where OBJECT_VERSION = :DEST_VERSION;
  execute procedure COPY_PROPERTIES(:source_version, :DEST_VERSION);
  if (object_type in ('me', 'am', 'em')) then
    execute procedure COPY_RECIPIENTS(:source_version, :DEST_VERSION);
  if (object_type in ('me', 'am') and parent_type = 'fo') then
    execute procedure CHANGE_CONTENT_COUNT(:DEST_PARENT_VERSION, :object_type, :unread, 1)
      returning_values :content_delta, :unread_delta, :assoc_delta;
end^

/* Copies the sub-objects below SOURCE_PARENT_ID, recursively, below the copy
   TARGET_PARENT_ID. */
create procedure COPY_VISIBLE_CHILDREN_TREE (SOURCE_PARENT_ID T_OBJECT_ID, TARGET_PARENT_ID T_OBJECT_ID)
as
declare variable source_version T_OBJECT_VERSION_ID;
declare variable child_id T_OBJECT_ID;
declare variable copy_id T_OBJECT_ID;
declare variable copy_version T_OBJECT_VERSION_ID;
declare variable copy_parent_version T_OBJECT_VERSION_ID;
begin
  source_version = null;
  select first 1 OBJECT_VERSION from OBJECT where ID = :SOURCE_PARENT_ID and IS_VISIBLE = 'T' into :source_version;
  for select ID from OBJECT_VISIBLE_VIEW
      where PARENT_VERSION = :source_version and OBJECT_VERSION <> :source_version
      order by OBJECT_VERSION
      into :child_id
  do
  begin
    execute procedure COPY_SINGLE_VISIBLE_OBJECT(:child_id, :TARGET_PARENT_ID)
      returning_values :copy_id, :copy_version, :copy_parent_version;
    execute procedure COPY_VISIBLE_CHILDREN_TREE(:child_id, :copy_id);
  end
end^

create procedure DO_COPY_MESSAGE (MESSAGE_ID T_OBJECT_ID, DST_FOLDER_ID T_OBJECT_ID)
returns (COPY_ID T_OBJECT_ID, DST_FOLDER_VERSION T_OBJECT_VERSION_ID)
as
declare variable copy_version T_OBJECT_VERSION_ID;
begin
  execute procedure COPY_SINGLE_VISIBLE_OBJECT(:MESSAGE_ID, :DST_FOLDER_ID)
    returning_values :COPY_ID, :copy_version, :DST_FOLDER_VERSION;
  execute procedure COPY_VISIBLE_CHILDREN_TREE(:MESSAGE_ID, :COPY_ID);
end^

/* Re-parents a message into another folder; its counts move along unless it
   is soft-deleted, in which case it left the counts already. */
create procedure DO_MOVE_MESSAGE (MESSAGE_ID T_OBJECT_ID, SRC_FOLDER_ID T_OBJECT_ID, DST_FOLDER_ID T_OBJECT_ID)
returns (SRC_FOLDER_VERSION T_OBJECT_VERSION_ID, DST_FOLDER_VERSION T_OBJECT_VERSION_ID)
as
declare variable message_version T_OBJECT_VERSION_ID;
declare variable object_type type of T_OBJECT_TYPE;
declare variable unread type of T_BOOLEAN;
declare variable softdeleted type of T_BOOLEAN;
declare variable content_delta integer;
declare variable unread_delta integer;
declare variable assoc_delta integer;
begin
  message_version = null;
  select first 1 OBJECT_VERSION, OBJECT_TYPE, UNREAD, SOFTDELETED, PARENT_VERSION
    from OBJECT_VISIBLE_VIEW where ID = :MESSAGE_ID and OBJECT_TYPE in ('me', 'am')
    into :message_version, :object_type, :unread, :softdeleted, :SRC_FOLDER_VERSION;
  DST_FOLDER_VERSION = null;
  select first 1 OBJECT_VERSION from OBJECT_VISIBLE_VIEW where ID = :DST_FOLDER_ID and OBJECT_TYPE = 'fo'
    into :DST_FOLDER_VERSION;
  if (message_version is null or DST_FOLDER_VERSION is null) then
    exception EX_OBJECT_DELETED;
  update OBJECT set PARENT_VERSION = :DST_FOLDER_VERSION where OBJECT_VERSION = :message_version;
  execute procedure MARK_OBJECT_MOVED(:message_version);
  if (softdeleted = 'F') then
  begin
    execute procedure CHANGE_CONTENT_COUNT(:SRC_FOLDER_VERSION, :object_type, :unread, -1)
      returning_values :content_delta, :unread_delta, :assoc_delta;
    execute procedure CHANGE_CONTENT_COUNT(:DST_FOLDER_VERSION, :object_type, :unread, 1)
      returning_values :content_delta, :unread_delta, :assoc_delta;
  end
end^

/* RESULT_CODE 1: the message is not in FOLDER_ID (a null FOLDER_ID accepts
   any folder); 3: a move done as copy and delete found no source to delete;
   0 otherwise. A move into the message's own folder changes nothing and
   names no destination object. MOVE is 'T' for a move, 'F' for a copy. */
create procedure MOVE_OR_COPY_MESSAGE (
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
      execute procedure DELETE_VISIBLE_OBJECT(:MESSAGE_ID, 'F')
        returning_values :was_softdeleted, :deleted_version, :deleted_parent_version,
                         :content_delta, :unread_delta, :assoc_delta;
      if (deleted_version is null) then
        RESULT_CODE = 3;
    end
  end
end^

/* Re-parents a folder (the interval of its subtree follows through
   OBJECT_BU_FOLDER_INDEX) and renames it when NEW_NAME is given; one row when
   either happened. */
create procedure DO_MOVE_FOLDER (
  FOLDER_ID T_OBJECT_ID,
  SRC_FOLDER_ID T_OBJECT_ID,
  DST_FOLDER_ID T_OBJECT_ID,
  NEW_NAME T_STRING)
returns (
  MC_SRC_PARENT_ID T_OBJECT_ID,
  MC_SRC_OBJECT_ID T_OBJECT_ID,
  MC_DST_PARENT_ID T_OBJECT_ID,
  MC_DST_OBJECT_ID T_OBJECT_ID)
as
declare variable folder_version T_OBJECT_VERSION_ID;
declare variable old_parent_version T_OBJECT_VERSION_ID;
declare variable dst_version T_OBJECT_VERSION_ID;
declare variable changed type of T_BOOLEAN;
declare variable changed_value bigint;
begin
  folder_version = null;
  select first 1 OBJECT_VERSION, PARENT_VERSION, PARENT_ID from OBJECT_WITH_PARENT_VIEW
    where ID = :FOLDER_ID and OBJECT_TYPE = 'fo'
    into :folder_version, :old_parent_version, :MC_SRC_PARENT_ID;
  dst_version = null;
  select first 1 OBJECT_VERSION from OBJECT_VISIBLE_VIEW where ID = :DST_FOLDER_ID and OBJECT_TYPE = 'fo'
    into :dst_version;
  if (folder_version is null or dst_version is null) then
    exception EX_OBJECT_DELETED;
  changed = 'F';
  if (old_parent_version <> dst_version) then
  begin
    update OBJECT set PARENT_VERSION = :dst_version where OBJECT_VERSION = :folder_version;
    execute procedure MARK_OBJECT_MOVED(:folder_version);
    changed = 'T';
  end
  if (NEW_NAME is not null) then
  begin
    execute procedure CREATE_STRING_PROPERTY(:folder_version, 0x3001, 0x1F, 0, :NEW_NAME);
    execute procedure MARK_OBJECT_PROPERTY_CHANGED(:folder_version, 'F') returning_values :changed_value;
    changed = 'T';
  end
  if (changed = 'T') then
  begin
    MC_SRC_OBJECT_ID = FOLDER_ID;
    MC_DST_PARENT_ID = DST_FOLDER_ID;
    MC_DST_OBJECT_ID = FOLDER_ID;
    suspend;
  end
end^

/* Copies a folder below DST_FOLDER_ID, named NEW_NAME when given and marked
   never-synchronize when DEST_SYNC_NEVER is 'T', then its messages and
   associated messages and, when asked, its subfolders recursively; soft-deleted
   objects are not copied. One row per copy; DST_FOLDER_VERSION is the version
   of the folder that received it. */
create procedure DO_COPY_FOLDER (
  COPY_SUBFOLDERS T_BOOLEAN,
  SRC_FOLDER_ID T_OBJECT_ID,
  SRC_PARENT_ID T_OBJECT_ID,
  DST_FOLDER_ID T_OBJECT_ID,
  NEW_NAME T_STRING,
  DEST_SYNC_NEVER T_BOOLEAN)
returns (
  MC_SRC_PARENT_ID T_OBJECT_ID,
  MC_SRC_OBJECT_ID T_OBJECT_ID,
  MC_DST_PARENT_ID T_OBJECT_ID,
  MC_DST_OBJECT_ID T_OBJECT_ID,
  DST_FOLDER_VERSION T_OBJECT_VERSION_ID)
as
declare variable source_version T_OBJECT_VERSION_ID;
declare variable copy_id T_OBJECT_ID;
declare variable copy_version T_OBJECT_VERSION_ID;
declare variable child_id T_OBJECT_ID;
begin
  source_version = null;
  select first 1 OBJECT_VERSION from OBJECT_VISIBLE_VIEW where ID = :SRC_FOLDER_ID and OBJECT_TYPE = 'fo'
    into :source_version;
  if (source_version is null) then
    exception EX_OBJECT_DELETED;
  execute procedure COPY_SINGLE_VISIBLE_OBJECT(:SRC_FOLDER_ID, :DST_FOLDER_ID)
    returning_values :copy_id, :copy_version, :DST_FOLDER_VERSION;
  if (NEW_NAME is not null) then
    execute procedure CREATE_STRING_PROPERTY(:copy_version, 0x3001, 0x1F, 0, :NEW_NAME);
  if (DEST_SYNC_NEVER = 'T') then
    execute procedure CREATE_NUMERIC_PROPERTY(:copy_version, 0xAF0D - 0x10000, 0x0B, 0, 1);
  MC_SRC_PARENT_ID = SRC_PARENT_ID;
  MC_SRC_OBJECT_ID = SRC_FOLDER_ID;
  MC_DST_PARENT_ID = DST_FOLDER_ID;
  MC_DST_OBJECT_ID = copy_id;
  suspend;

  for select ID from OBJECT_VISIBLE_VIEW
      where PARENT_VERSION = :source_version and SOFTDELETED = 'F' and OBJECT_TYPE in ('me', 'am')
      order by OBJECT_VERSION
      into :child_id
  do
  begin
    execute procedure DO_COPY_MESSAGE(:child_id, :copy_id) returning_values :MC_DST_OBJECT_ID, :DST_FOLDER_VERSION;
    MC_SRC_PARENT_ID = SRC_FOLDER_ID;
    MC_SRC_OBJECT_ID = child_id;
    MC_DST_PARENT_ID = copy_id;
    suspend;
  end

  if (COPY_SUBFOLDERS = 'T') then
    for select ID from OBJECT_VISIBLE_VIEW
        where PARENT_VERSION = :source_version and SOFTDELETED = 'F' and OBJECT_TYPE = 'fo'
        order by OBJECT_VERSION
        into :child_id
    do
      for select MC_SRC_PARENT_ID, MC_SRC_OBJECT_ID, MC_DST_PARENT_ID, MC_DST_OBJECT_ID, DST_FOLDER_VERSION
          from DO_COPY_FOLDER('T', :child_id, :SRC_FOLDER_ID, :copy_id, null, :DEST_SYNC_NEVER)
          into :MC_SRC_PARENT_ID, :MC_SRC_OBJECT_ID, :MC_DST_PARENT_ID, :MC_DST_OBJECT_ID, :DST_FOLDER_VERSION
      do
        suspend;
end^

/* ERROR_CODE 1: FOLDER_ID is not a subfolder of SRC_FOLDER_ID or the
   destination is not a folder; 2: the destination is the folder or lies
   below it; 4: the destination holds a folder of the name (the new one or the
   folder's own) already. A move of a folder onto itself under its own name
   ends without a row. Otherwise the rows of the moved or copied objects. */
create procedure MOVE_OR_COPY_FOLDER (
  MOVE T_BOOLEAN,
  COPY_SUBFOLDERS T_BOOLEAN,
  FOLDER_ID T_OBJECT_ID,
  SRC_FOLDER_ID T_OBJECT_ID,
  DST_FOLDER_ID T_OBJECT_ID,
  NEW_NAME T_STRING)
returns (
  ERROR_CODE integer,
  MC_SRC_PARENT_ID T_OBJECT_ID,
  MC_SRC_OBJECT_ID T_OBJECT_ID,
  MC_DST_PARENT_ID T_OBJECT_ID,
  MC_DST_OBJECT_ID T_OBJECT_ID)
as
declare variable is_child type of T_BOOLEAN;
declare variable inside type of T_BOOLEAN;
declare variable folder_version T_OBJECT_VERSION_ID;
declare variable current_name T_STRING;
declare variable same_name_id T_OBJECT_ID;
declare variable src_sync_never type of T_BOOLEAN;
declare variable dst_sync_never type of T_BOOLEAN;
declare variable dst_folder_version T_OBJECT_VERSION_ID;
declare variable was_softdeleted type of T_BOOLEAN;
declare variable deleted_version T_OBJECT_VERSION_ID;
begin
  execute procedure FOLDER_IS_CHILD_OF_FOLDER(:FOLDER_ID, :SRC_FOLDER_ID) returning_values :is_child;
  if (is_child = 'F'
      or not exists(select 1 from OBJECT_VISIBLE_VIEW where ID = :DST_FOLDER_ID and OBJECT_TYPE = 'fo')) then
  begin
    ERROR_CODE = 1;
    suspend;
    exit;
  end
  execute procedure IS_DESCENDANT_OF(:DST_FOLDER_ID, :FOLDER_ID) returning_values :inside;
  if (DST_FOLDER_ID = FOLDER_ID or inside = 'T') then
  begin
    ERROR_CODE = 2;
    suspend;
    exit;
  end

  select first 1 OBJECT_VERSION from OBJECT_VISIBLE_VIEW where ID = :FOLDER_ID into :folder_version;
  current_name = null;
  select first 1 STRING from PROPERTY_BY_VERSION_BARE_VIEW
    where OBJECT_VERSION = :folder_version and PROP_ID = 0x3001 and MV_INDEX = 0
    into :current_name;
  execute procedure FIND_FOLDER_BY_NAME(:DST_FOLDER_ID, coalesce(:NEW_NAME, :current_name)) returning_values :same_name_id;
  if (same_name_id is not null) then
  begin
    if (MOVE = 'F' or same_name_id <> FOLDER_ID) then
    begin
      ERROR_CODE = 4;
      suspend;
      exit;
    end
    /* The folder itself: nothing to do unless the name changes in case only. */
    if (NEW_NAME is null or NEW_NAME = current_name) then
      exit;
  end

  execute procedure FOLDERS_NEVER_SYNC(:SRC_FOLDER_ID, :DST_FOLDER_ID) returning_values :src_sync_never, :dst_sync_never;
  if (MOVE = 'T' and src_sync_never = dst_sync_never) then
    for select MC_SRC_PARENT_ID, MC_SRC_OBJECT_ID, MC_DST_PARENT_ID, MC_DST_OBJECT_ID
        from DO_MOVE_FOLDER(:FOLDER_ID, :SRC_FOLDER_ID, :DST_FOLDER_ID, :NEW_NAME)
        into :MC_SRC_PARENT_ID, :MC_SRC_OBJECT_ID, :MC_DST_PARENT_ID, :MC_DST_OBJECT_ID
    do
      suspend;
  else
  begin
    for select MC_SRC_PARENT_ID, MC_SRC_OBJECT_ID, MC_DST_PARENT_ID, MC_DST_OBJECT_ID, DST_FOLDER_VERSION
        from DO_COPY_FOLDER(iif(:MOVE = 'T', 'T', :COPY_SUBFOLDERS), :FOLDER_ID, :SRC_FOLDER_ID, :DST_FOLDER_ID,
                            :NEW_NAME, :dst_sync_never)
        into :MC_SRC_PARENT_ID, :MC_SRC_OBJECT_ID, :MC_DST_PARENT_ID, :MC_DST_OBJECT_ID, :dst_folder_version
    do
      suspend;
    if (MOVE = 'T') then
      for select DEL_WAS_SOFTDELETED, DEL_OBJECT_VERSION from DELETE_VISIBLE_SUBTREE(:FOLDER_ID)
          into :was_softdeleted, :deleted_version
      do
      begin
      end
  end
end^

set term ; ^
