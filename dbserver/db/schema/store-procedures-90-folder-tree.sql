/* Store database procedures: where objects lie in the folder tree, the
   never-synchronize mark of folders, the listing of a subtree and of the
   search folders, and the renumbering of the tree's nested intervals.
   PR_NAMED_SYNC_NEVER is property 0xAF0D, PR_FOLDER_TYPE 0x3601. */

set term ^ ;

/* 'T' when OBJECT_ID lies below CONTAINER_ID: some visible folder on the way
   up from the object is the container. The walk ends at the first row that is
   not a visible folder, at the latest at the store, which is its own parent. */
create procedure IS_DESCENDANT_OF (OBJECT_ID T_OBJECT_ID, CONTAINER_ID T_OBJECT_ID)
returns (RESULT_BOOL T_BOOLEAN)
as
declare variable step_version T_OBJECT_VERSION_ID;
declare variable step_id T_OBJECT_ID;
declare variable step_type type of T_OBJECT_TYPE;
declare variable step_visible type of T_BOOLEAN;
declare variable step_parent T_OBJECT_VERSION_ID;
begin
  RESULT_BOOL = 'F';
  step_version = null;
  select first 1 PARENT_VERSION from OBJECT where ID = :OBJECT_ID and IS_VISIBLE = 'T' into :step_version;
  while (step_version is not null) do
  begin
    step_type = null;
    select ID, OBJECT_TYPE, IS_VISIBLE, PARENT_VERSION from OBJECT where OBJECT_VERSION = :step_version
      into :step_id, :step_type, :step_visible, :step_parent;
    if (step_type is distinct from 'fo' or step_visible = 'F') then
      leave;
    if (step_id = CONTAINER_ID) then
    begin
      RESULT_BOOL = 'T';
      leave;
    end
    step_version = step_parent;
  end
end^

create procedure FOLDER_IS_CHILD_OF_FOLDER (FOLDER_ID T_OBJECT_ID, PARENT_ID T_OBJECT_ID)
returns (RESULT_BOOL T_BOOLEAN)
as
begin
  RESULT_BOOL = iif(exists(select 1 from OBJECT_WITH_PARENT_VIEW
                             where ID = :FOLDER_ID and OBJECT_TYPE = 'fo'
                               and PARENT_ID = :PARENT_ID and PARENT_TYPE = 'fo'), 'T', 'F');
end^

/* Whether a message or associated message lies in a folder, and in which;
   a null PARENT_ID accepts any folder. */
create procedure MESSAGE_IS_CHILD_OF_FOLDER (MESSAGE_ID T_OBJECT_ID, PARENT_ID T_OBJECT_ID)
returns (RESULT_BOOL T_BOOLEAN, REAL_PARENT_ID T_OBJECT_ID)
as
begin
  REAL_PARENT_ID = null;
  select first 1 PARENT_ID from OBJECT_WITH_PARENT_VIEW
    where ID = :MESSAGE_ID and OBJECT_TYPE in ('me', 'am') and PARENT_TYPE = 'fo'
    into :REAL_PARENT_ID;
  RESULT_BOOL = iif(REAL_PARENT_ID is not null and (PARENT_ID is null or REAL_PARENT_ID = PARENT_ID), 'T', 'F');
end^

create procedure FOLDERS_NEVER_SYNC (FOLDER_ID T_OBJECT_ID, DEST_ID T_OBJECT_ID)
returns (FOLDER_SYNC_NEVER T_BOOLEAN, DEST_SYNC_NEVER T_BOOLEAN)
as
begin
  FOLDER_SYNC_NEVER = iif(exists(select 1 from OBJECT_VISIBLE_VIEW o
                                   join PROPERTY_BY_VERSION_BARE_VIEW p on p.OBJECT_VERSION = o.OBJECT_VERSION
                                   where o.ID = :FOLDER_ID and p.PROP_ID = 0xAF0D - 0x10000
                                     and p.MV_INDEX = 0 and p.NUMBER <> 0), 'T', 'F');
  DEST_SYNC_NEVER = iif(exists(select 1 from OBJECT_VISIBLE_VIEW o
                                 join PROPERTY_BY_VERSION_BARE_VIEW p on p.OBJECT_VERSION = o.OBJECT_VERSION
                                 where o.ID = :DEST_ID and p.PROP_ID = 0xAF0D - 0x10000
                                   and p.MV_INDEX = 0 and p.NUMBER <> 0), 'T', 'F');
end^

/* The root and every folder in its interval, each before its subfolders. A
   folder's level is the number of visible folders between the root and it
   whose intervals enclose its own. */
create procedure GET_FOLDER_SUBTREE (ROOT_ID T_OBJECT_ID)
returns (OUT_LEVEL integer, OUT_ID T_OBJECT_ID)
as
declare variable root_left integer;
declare variable root_right integer;
declare variable folder_left integer;
declare variable folder_right integer;
begin
  root_left = null;
  select first 1 fc.LEFT_INDEX, fc.RIGHT_INDEX
    from OBJECT_VISIBLE_VIEW o join FOLDER_COUNTS fc on fc.FOLDER_VERSION = o.OBJECT_VERSION
    where o.ID = :ROOT_ID and o.OBJECT_TYPE = 'fo'
    into :root_left, :root_right;
  if (root_left is null or root_right is null) then
    exit;
  for select o.ID, fc.LEFT_INDEX, fc.RIGHT_INDEX
      from OBJECT_VISIBLE_VIEW o join FOLDER_COUNTS fc on fc.FOLDER_VERSION = o.OBJECT_VERSION
      where o.OBJECT_TYPE = 'fo' and fc.LEFT_INDEX between :root_left and :root_right
      order by fc.LEFT_INDEX
      into :OUT_ID, :folder_left, :folder_right
  do
  begin
    select count(*)
      from FOLDER_COUNTS e join OBJECT eo on eo.OBJECT_VERSION = e.FOLDER_VERSION
      where eo.IS_VISIBLE = 'T' and e.LEFT_INDEX >= :root_left and e.LEFT_INDEX < :folder_left
        and e.RIGHT_INDEX > :folder_right
      into :OUT_LEVEL;
    suspend;
  end
end^

create procedure GET_SEARCH_FOLDER_LIST
returns (FOLDER_ID T_OBJECT_ID, FOLDER_VERSION T_OBJECT_VERSION_ID, STORE_ID T_GUID,
         STORE_VERSION T_OBJECT_VERSION_ID)
as
begin
  select first 1 STORE_GUID, STORE_VERSION from STORE into :STORE_ID, :STORE_VERSION;
  for select o.ID, o.OBJECT_VERSION
      from OBJECT_VISIBLE_VIEW o
        join PROPERTY_BY_VERSION_BARE_VIEW p on p.OBJECT_VERSION = o.OBJECT_VERSION
      where o.OBJECT_TYPE = 'fo' and p.PROP_ID = 0x3601 and p.MV_INDEX = 0 and p.NUMBER = 2
      order by o.OBJECT_VERSION
      into :FOLDER_ID, :FOLDER_VERSION
  do
    suspend;
end^

/* Numbers a folder and, depth first in version order, the folders below it:
   the folder takes INDEX_VALUE as its left index, each child the value after
   the previous child's right index, and the folder's right index is the value
   after its last descendant's. Deleted folders that still wait for their
   clean-up are numbered too, so that no stale interval overlaps a new one. */
create procedure DO_RECOMPUTE_FLD_TREE_INDICES (FOLDER_OBJECT_VERSION T_OBJECT_VERSION_ID, INDEX_VALUE integer)
returns (NEW_INDEX integer)
as
declare variable child_version T_OBJECT_VERSION_ID;
begin
  NEW_INDEX = INDEX_VALUE + 1;
  for select OBJECT_VERSION from OBJECT
      where PARENT_VERSION = :FOLDER_OBJECT_VERSION and OBJECT_TYPE = 'fo'
        and OBJECT_VERSION <> :FOLDER_OBJECT_VERSION
      order by OBJECT_VERSION
      into :child_version
  do
  begin
    execute procedure DO_RECOMPUTE_FLD_TREE_INDICES(:child_version, :NEW_INDEX) returning_values :NEW_INDEX;
    NEW_INDEX = NEW_INDEX + 1;
  end
  update FOLDER_COUNTS set LEFT_INDEX = :INDEX_VALUE, RIGHT_INDEX = :NEW_INDEX
    where FOLDER_VERSION = :FOLDER_OBJECT_VERSION;
end^

create procedure RECOMPUTE_FOLDER_TREE_INDICES
as
declare variable root_version T_OBJECT_VERSION_ID;
declare variable last_index integer;
begin
  root_version = null;
  select first 1 o.OBJECT_VERSION from STORE s join OBJECT o on o.ID = s.ROOT_GUID
    where o.IS_VISIBLE = 'T' and o.OBJECT_TYPE = 'fo'
    into :root_version;
  if (root_version is not null) then
    execute procedure DO_RECOMPUTE_FLD_TREE_INDICES(:root_version, 0) returning_values :last_index;
end^

set term ; ^
