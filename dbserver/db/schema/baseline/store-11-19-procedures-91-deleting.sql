/* Store database procedures: deleting and undeleting objects.

   A client connection deletes softly: the row gets SOFTDELETED 'T', stays
   visible to the synchronizator until it has told the server, and is hidden
   from client connections by the views. The synchronizator, and a client
   deleting a folder marked never-synchronize (0xAF0D), take the row out of
   view for good: IS_VISIBLE 'F', DELETION_TIME now; the clean-up service
   removes such rows later (OBJECT_BU lists messages and sub-objects for it,
   CLEANUP_FOLDERS removes folders). Sub-objects of a message deleted for good
   are detached from it and go the same way. A message whose deletion is not
   soft-deleted already leaves its folder's counts. */

set term ^ ;

/* Takes an attachment or embedded message, and what hangs below it, out of
   view for the clean-up service. */
create procedure DETACH_SUBOBJECTS_TREE (OBJECT_VERSION T_OBJECT_VERSION_ID, OBJECT_TYPE T_OBJECT_TYPE)
as
declare variable child_version T_OBJECT_VERSION_ID;
declare variable child_type type of T_OBJECT_TYPE;
begin
  if (OBJECT_TYPE in ('at', 'em')) then
    for select OBJECT_VERSION, OBJECT_TYPE from OBJECT
        where PARENT_VERSION = :OBJECT_VERSION and IS_VISIBLE = 'T' and OBJECT_VERSION <> :OBJECT_VERSION
        order by OBJECT_VERSION
        into :child_version, :child_type
    do
      execute procedure DETACH_SUBOBJECTS_TREE(:child_version, :child_type);
  update OBJECT set PARENT_VERSION = null, IS_VISIBLE = 'F', DELETION_TIME = current_timestamp
    where OBJECT_VERSION = :OBJECT_VERSION;
end^

create procedure DETACH_MESSAGE_SUBOBJECTS (MESSAGE_VERSION T_OBJECT_VERSION_ID)
as
declare variable child_version T_OBJECT_VERSION_ID;
declare variable child_type type of T_OBJECT_TYPE;
declare variable changed bigint;
begin
  for select OBJECT_VERSION, OBJECT_TYPE from OBJECT
      where PARENT_VERSION = :MESSAGE_VERSION and IS_VISIBLE = 'T' and OBJECT_VERSION <> :MESSAGE_VERSION
      order by OBJECT_VERSION
      into :child_version, :child_type
  do
    execute procedure DETACH_SUBOBJECTS_TREE(:child_version, :child_type);
  execute procedure MARK_CHILDREN_CHANGED(:MESSAGE_VERSION) returning_values :changed;
end^

/* Deletes the visible version of a store, folder, message or associated
   message; all outputs are null when the object is not there (for a client
   connection, also when it is soft-deleted already). */
create procedure DELETE_VISIBLE_OBJECT (
  OBJECT_ID T_OBJECT_ID,
  FORCE_SOFTDELETE T_BOOLEAN)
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
    update OBJECT set SOFTDELETED = 'T'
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

/* Takes one message version out of view for good, without touching counts. */
create procedure DELETE_SINGLE_MESSAGE (OBJECT_VERSION T_OBJECT_VERSION_ID)
as
declare variable child_version T_OBJECT_VERSION_ID;
declare variable child_type type of T_OBJECT_TYPE;
begin
  for select OBJECT_VERSION, OBJECT_TYPE from OBJECT
      where PARENT_VERSION = :OBJECT_VERSION and IS_VISIBLE = 'T' and OBJECT_VERSION <> :OBJECT_VERSION
      order by OBJECT_VERSION
      into :child_version, :child_type
  do
    execute procedure DETACH_SUBOBJECTS_TREE(:child_version, :child_type);
  update OBJECT set IS_VISIBLE = 'F', SOFTDELETED = 'T', DELETION_TIME = current_timestamp
    where OBJECT_VERSION = :OBJECT_VERSION;
end^

/* Deletes an object and, first, the folders, messages and associated
   messages below it, depth first; one row per deleted object. */
create procedure DELETE_VISIBLE_SUBTREE (OBJECT_ID T_OBJECT_ID)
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
      execute procedure DELETE_VISIBLE_OBJECT(:child_id, 'F')
        returning_values :DEL_WAS_SOFTDELETED, :DEL_OBJECT_VERSION, :parent_version,
                         :content_delta, :unread_delta, :assoc_delta;
      if (DEL_OBJECT_VERSION is not null) then
        suspend;
    end
  end
  execute procedure DELETE_VISIBLE_OBJECT(:OBJECT_ID, 'F')
    returning_values :DEL_WAS_SOFTDELETED, :DEL_OBJECT_VERSION, :parent_version,
                     :content_delta, :unread_delta, :assoc_delta;
  if (DEL_OBJECT_VERSION is not null) then
    suspend;
end^

/* Deletes a subfolder of PARENT_ID with what it holds. One row with
   ERROR_CODE 1 refuses a folder with subfolders, 2 one with messages, unless
   the caller allows their deletion; no row at all means the folder is not a
   subfolder of PARENT_ID. */
create procedure DELETE_FOLDER (
  PARENT_ID T_OBJECT_ID,
  FOLDER_ID T_OBJECT_ID,
  DELETE_SUBFOLDERS T_BOOLEAN,
  DELETE_MESSAGES T_BOOLEAN)
returns (ERROR_CODE integer, DEL_WAS_SOFTDELETED type of T_BOOLEAN, DEL_OBJECT_VERSION T_OBJECT_VERSION_ID)
as
declare variable is_child type of T_BOOLEAN;
declare variable folder_version T_OBJECT_VERSION_ID;
begin
  execute procedure FOLDER_IS_CHILD_OF_FOLDER(:FOLDER_ID, :PARENT_ID) returning_values :is_child;
  if (is_child = 'F') then
    exit;
  select first 1 OBJECT_VERSION from OBJECT_VISIBLE_VIEW where ID = :FOLDER_ID into :folder_version;
  if (DELETE_SUBFOLDERS = 'F'
      and exists(select 1 from OBJECT_VISIBLE_VIEW where PARENT_VERSION = :folder_version and OBJECT_TYPE = 'fo')) then
  begin
    ERROR_CODE = 1;
    suspend;
    exit;
  end
  if (DELETE_MESSAGES = 'F'
      and exists(select 1 from OBJECT_VISIBLE_VIEW
                   where PARENT_VERSION = :folder_version and OBJECT_TYPE in ('me', 'am'))) then
  begin
    ERROR_CODE = 2;
    suspend;
    exit;
  end
  delete from SEARCH_RESULTS where FOLDER_ID = :FOLDER_ID;
  for select DEL_WAS_SOFTDELETED, DEL_OBJECT_VERSION from DELETE_VISIBLE_SUBTREE(:FOLDER_ID)
      into :DEL_WAS_SOFTDELETED, :DEL_OBJECT_VERSION
  do
    suspend;
end^

/* Deletes the subfolders and messages of a folder, and its associated
   messages when asked; the folder stays. */
create procedure EMPTY_FOLDER (FOLDER_ID T_OBJECT_ID, DELETE_ASSOCIATED T_BOOLEAN)
returns (DEL_WAS_SOFTDELETED type of T_BOOLEAN, DEL_OBJECT_VERSION T_OBJECT_VERSION_ID)
as
declare variable folder_version T_OBJECT_VERSION_ID;
declare variable child_id T_OBJECT_ID;
begin
  folder_version = null;
  select first 1 OBJECT_VERSION from OBJECT_VISIBLE_VIEW where ID = :FOLDER_ID and OBJECT_TYPE = 'fo'
    into :folder_version;
  if (folder_version is null) then
    exit;
  for select ID from OBJECT_VISIBLE_VIEW
      where PARENT_VERSION = :folder_version and OBJECT_VERSION <> :folder_version
        and (OBJECT_TYPE in ('fo', 'me') or (OBJECT_TYPE = 'am' and :DELETE_ASSOCIATED = 'T'))
      order by OBJECT_VERSION
      into :child_id
  do
    for select DEL_WAS_SOFTDELETED, DEL_OBJECT_VERSION from DELETE_VISIBLE_SUBTREE(:child_id)
        into :DEL_WAS_SOFTDELETED, :DEL_OBJECT_VERSION
    do
      suspend;
end^

/* Deletes a message of FOLDER_ID (of any folder when it is null); the outputs
   stay null when there is no such message. */
create procedure DELETE_MESSAGE (
  FOLDER_ID T_OBJECT_ID,
  MESSAGE_ID T_OBJECT_ID,
  FORCE_SOFTDELETE T_BOOLEAN)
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
  execute procedure DELETE_VISIBLE_OBJECT(:MESSAGE_ID, :FORCE_SOFTDELETE)
    returning_values :DEL_WAS_SOFTDELETED, :DEL_OBJECT_VERSION, :PARENT_VERSION,
                     :content_delta, :unread_delta, :assoc_delta;
  if (DEL_OBJECT_VERSION is not null and mod(gen_id(GEN_EVENT_ID, 1), 100) = 0) then
    execute procedure UPDATE_STATISTICS returning_values :updated;
end^

/* The synchronizator's undeletion of a soft-deleted object: soft-deleted
   folders above it come back first, each with its own row, then the object,
   whose message counts return to its folder. */
create procedure UNDELETE_OBJECT (OBJECT_ID T_OBJECT_ID)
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
    exception EX_DENY;
  update OBJECT set SOFTDELETED = 'F' where OBJECT_VERSION = :object_version;
  execute procedure CHANGE_CONTENT_COUNT(:parent_of_object, :object_type, :unread, 1)
    returning_values :CONTENT_DELTA, :UNREAD_DELTA, :ASSOC_DELTA;
  UNDELETED_ID = OBJECT_ID;
  UNDELETED_VERSION = object_version;
  PARENT_VERSION = parent_of_object;
  suspend;
end^

set term ; ^
